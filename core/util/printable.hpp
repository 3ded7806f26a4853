#pragma once
// Outside text shown inside a one-line message: control characters and the
// backslash written as C-style escapes ("\n", "\t", "\x1b", "\\"), so the
// message stays one line and the reader sees exactly what was given. The C1
// controls (U+0080-U+009F, which a terminal may read as ESC sequences: U+009B
// is CSI) and bytes that are not UTF-8 are written as "\x" escapes of their
// bytes too; any other non-ASCII text stays as it is.
#include <string>
#include <string_view>

namespace tv::text {

[[nodiscard]] std::string printable(std::string_view value);

}  // namespace tv::text
