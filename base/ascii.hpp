#pragma once
// ASCII case folding, for the names that compare without case: URL schemes
// and hosts, program names on Windows, distribution names, log levels. Only
// the letters A to Z change; every other byte, UTF-8 included, stays.
#include <string>
#include <string_view>

namespace tv::text {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tv::text
