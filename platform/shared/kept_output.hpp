#pragma once
// What run() keeps of a program's two output streams, both together up to
// the bound of whole reads (read_cap.hpp). Only the platform sources include
// this.
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/read_cap.hpp"

namespace tv::platform::shared {

class KeptOutput {
 public:
  explicit KeptOutput(Output& into) : into_(&into) {}

  // Appends `bytes` to one stream; false (and nothing kept) once both
  // together would pass the cap, and from then on.
  bool take(bool is_error, std::string_view bytes) {
    if (!cap_.take(bytes.size())) return false;
    (is_error ? into_->err : into_->out).append(bytes);
    return true;
  }
  [[nodiscard]] bool passed() const { return cap_.passed(); }

  // "PROGRAM printed more than 8 MiB, the most that is kept of a program's output".
  [[nodiscard]] std::string too_much(std::string_view program) const { return cap_.output_past_text(program); }

 private:
  Output* into_;
  ReadCap cap_{kMaxWholeRead};
};

}  // namespace tv::platform::shared
