#pragma once
// What run_streamed() makes of a program's two output streams: each cut into
// lines on a splitter of its own, bounded at kMaxStreamedLine, a cut line
// handed on with kCutLineMarker after it. Only the platform sources include
// this.
#include <string>
#include <string_view>

#include "base/line_splitter.hpp"
#include "platform/process.hpp"

namespace tv::platform::shared {

class StreamedLines {
 public:
  explicit StreamedLines(const LineHandler& on_line) : on_line_(&on_line) {}

  void feed(bool is_error, std::string_view bytes) {
    (is_error ? err_ : out_).feed(bytes, [&](std::string_view line, bool cut) { hand_on(line, cut, is_error); });
  }

  // Both streams ended: their last lines without a line feed.
  void finish() {
    out_.finish([&](std::string_view line, bool cut) { hand_on(line, cut, false); });
    err_.finish([&](std::string_view line, bool cut) { hand_on(line, cut, true); });
  }

 private:
  void hand_on(std::string_view line, bool cut, bool is_error) {
    if (!cut) {
      (*on_line_)(line, is_error);
      return;
    }
    cut_line_.assign(line);
    cut_line_ += kCutLineMarker;
    (*on_line_)(cut_line_, is_error);
  }

  const LineHandler* on_line_;
  LineSplitter out_{kMaxStreamedLine}, err_{kMaxStreamedLine};
  std::string cut_line_;  // reused: one cut line at a time
};

}  // namespace tv::platform::shared
