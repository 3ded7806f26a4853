#pragma once
// Cuts a byte stream that arrives in pieces into lines: "\n" ends a line and
// one "\r" before it goes with it; whatever is left at the end is the last
// line. The process layer reads program output with it, and readers of
// line-based network streams (server-sent events) do the same.
#include <cstddef>
#include <string>
#include <string_view>

namespace tv {

class LineSplitter {
 public:
  // Hands every line completed by `data` to `emit` (without its line end).
  template <class F>
  void feed(std::string_view data, F&& emit) {
    buf_.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
    }
    buf_.erase(0, start);
  }

  // The stream ended: a last line without a line feed counts too.
  template <class F>
  void finish(F&& emit) {
    if (!buf_.empty()) {
      std::string_view line(buf_);
      emit(line);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

}  // namespace tv
