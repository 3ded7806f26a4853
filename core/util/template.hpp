#pragma once
// Filling script templates. A template carries placeholders "@NAME@" (capital
// letters and "_"); each is replaced in one pass, so a value is always taken
// literally and is never searched for placeholders itself, whatever it holds.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tv::text {

struct Placeholder {
  std::string_view name;
  std::string value;
  // Put in as it is (a trusted script part) instead of quoted for the shell.
  bool verbatim = false;
};
using Placeholders = std::vector<Placeholder>;

// The text with each placeholder replaced by its value, shell-quoted unless
// verbatim. An "@" that does not open a placeholder ("$@", "user@host") stays.
// Fails when the text has a placeholder without a value.
[[nodiscard]] Result<std::string> fill_placeholders(std::string_view text, const Placeholders& values);

}  // namespace tv::text
