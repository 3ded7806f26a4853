#pragma once
// Time stamps as stored in the application's files: RFC 3339 local time with
// a numeric offset ("+01:00", also "+00:00" for UTC, never "Z"), and a
// fraction of the second only when it is not zero, in 3, 6 or 9 digits.
#include <chrono>
#include <string>

namespace tv::time {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// `t` written in the zone that is `offset` ahead of UTC.
[[nodiscard]] std::string format_rfc3339(SysNanos t, std::chrono::seconds offset);

// `t` in the system's local time zone.
[[nodiscard]] std::string format_rfc3339_local(SysNanos t);

// The current local time.
[[nodiscard]] std::string now_rfc3339();

}  // namespace tv::time
