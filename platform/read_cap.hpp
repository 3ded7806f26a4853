#pragma once
// How much the application reads whole into memory from outside itself: a
// program's captured output (run()) and a file read whole (read_file()).
// No list, version, probe, record or setting of ours comes near the usual
// bound; a read that would pass it stops there and fails with a text that
// says so, before memory grows with what a program prints or a file holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/size_text.hpp"

namespace tv::platform {

// The bound of every whole read but the few that name their own (an image
// the page shows is read whole under the image's bound).
inline constexpr std::size_t kMaxWholeRead = std::size_t{8} << 20;

// Bytes taken in piece by piece against a bound.
class ReadCap {
 public:
  explicit ReadCap(std::uint64_t max = kMaxWholeRead) : max_(max) {}

  // Counts `n` more bytes; false (and nothing counted) once they would pass
  // the bound, and from then on.
  [[nodiscard]] bool take(std::uint64_t n) {
    if (passed_ || n > max_ - taken_) {
      passed_ = true;
      return false;
    }
    taken_ += n;
    return true;
  }
  [[nodiscard]] bool passed() const { return passed_; }

  // "PROGRAM printed more than 8 MiB, the most that is kept of a program's
  // output".
  [[nodiscard]] std::string output_past_text(std::string_view program) const {
    return fmt::format("{} printed more than {}, the most that is kept of a program's output", program, bound_text());
  }
  // "FILE is larger than 8 MiB, the most that is read of a file".
  [[nodiscard]] std::string file_past_text(std::string_view file) const {
    return fmt::format("{} is larger than {}, the most that is read of a file", file, bound_text());
  }

 private:
  // "8 MiB", "64 KiB", "1000 bytes".
  [[nodiscard]] std::string bound_text() const { return text::size_text(max_); }

  std::uint64_t max_;
  std::uint64_t taken_ = 0;
  bool passed_ = false;
};

}  // namespace tv::platform
