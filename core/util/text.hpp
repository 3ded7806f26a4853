#pragma once
// UTF-8 helpers. Text from programs and files may hold any bytes; readers
// decode lossily (U+FFFD for each bad sequence) instead of stopping.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.hpp"  // ascii_lower, part of the text helpers

namespace tv::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The UTF-8 sequence that `bytes` (not empty) starts with: its length when
// it is valid, else the length of its maximal invalid subpart, the bytes one
// replacement character stands for.
struct Utf8Sequence {
  std::size_t length = 0;
  bool valid = false;
};
[[nodiscard]] Utf8Sequence utf8_sequence(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD, following the
// "maximal subpart" practice so one bad byte costs one replacement character.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// ASCII white space trimmed at both ends.
[[nodiscard]] std::string_view trim(std::string_view s);

// Shell quoting: in single quotes, each single quote written as '\''. Bash
// takes the result literally, whatever the value holds.
[[nodiscard]] std::string shell_quote(std::string_view value);

// The bytes besides ASCII letters and digits that a percent-encoding keeps.
// kSegmentKept: for one URL path segment or query value of ours, so a value
// can never add a "/", "?", "#" or a "." / ".." segment (which clients fold
// away) of its own. kUnreservedKept: RFC 3986's unreserved characters.
// kPathKept: those and "/", for a whole path.
inline constexpr std::string_view kSegmentKept = "-_~";
inline constexpr std::string_view kUnreservedKept = "-._~";
inline constexpr std::string_view kPathKept = "-._~/";

// Every byte but letters, digits and those of `kept` written as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view value, std::string_view kept = kSegmentKept);

}  // namespace tv::text
