#pragma once
// What run() keeps of a program's two output streams, up to the cap of
// process.hpp. Only the platform sources include this.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace tv::platform::shared {

class KeptOutput {
 public:
  explicit KeptOutput(Output& into) : into_(&into) {}

  // Appends `bytes` to one stream; false (and nothing kept) once both
  // together would pass the cap, and from then on.
  bool take(bool is_error, std::string_view bytes) {
    if (passed_) return false;
    if (into_->out.size() + into_->err.size() + bytes.size() > kMaxKeptOutput) {
      passed_ = true;
      return false;
    }
    (is_error ? into_->err : into_->out).append(bytes);
    return true;
  }
  [[nodiscard]] bool passed() const { return passed_; }

  [[nodiscard]] static std::string too_much(std::string_view program) {
    return fmt::format("{} printed more than {} MiB, the most that is kept of a program's output", program,
                       kMaxKeptOutput >> 20);
  }

 private:
  Output* into_;
  bool passed_ = false;
};

}  // namespace tv::platform::shared
