#pragma once
// Outside text shown inside a one-line message: control characters and the
// backslash written as C-style escapes ("\n", "\t", "\x1b", "\\"), so the
// message stays one line and the reader sees exactly what was given.
#include <string>
#include <string_view>

namespace tv::text {

[[nodiscard]] std::string printable(std::string_view value);

}  // namespace tv::text
