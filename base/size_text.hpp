#pragma once
// A size as the error texts name it: "8 MiB", "64 KiB", "1000 bytes" (the
// largest unit that divides it exactly).
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tv::text {

[[nodiscard]] inline std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace tv::text
