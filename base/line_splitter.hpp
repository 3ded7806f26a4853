#pragma once
// Cuts a byte stream that arrives in pieces into lines: "\n" ends a line and
// one "\r" before it goes with it; whatever is left at the end is the last
// line. A line is at most a bound long: one with more bytes before its line
// feed is handed on cut, at once, and the rest of it is dropped up to its
// line feed, so what the splitter holds never passes the bound however long
// the lines a program or a server sends. The process layer reads program
// output with it and the chat reader a server's stream; for_each_line cuts a
// text that is already whole by the same rules.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace tv {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands every line completed by `data` to `emit(line, cut)` in order
  // (without its line end). A line over the bound comes as soon as the bound
  // is passed, with `cut` set: its first bytes up to the bound, ending before
  // a UTF-8 character the bound would split. `emit` may answer false to stop:
  // feed then answers false and the rest of `data` is not looked at.
  template <class F>
  bool feed(std::string_view data, F&& emit) {
    for (;;) {
      const std::size_t nl = data.find('\n');
      const bool ends = nl != std::string_view::npos;
      const std::string_view part = data.substr(0, nl);
      data.remove_prefix(ends ? nl + 1 : data.size());
      if (dropping_) {
        // The rest of a line already handed on cut.
        if (!ends) return true;
        dropping_ = false;
        continue;
      }
      if (held_.size() + part.size() > max_line_) {
        if (!hand_on(emit, cut_head(part), true)) return false;
        held_.clear();
        dropping_ = !ends;
        if (!ends) return true;
        continue;
      }
      if (!ends) {
        hold(part);
        return true;
      }
      // A line wholly inside this piece is handed on where it lies.
      std::string_view line = part;
      if (!held_.empty()) {
        hold(part);
        line = held_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool go_on = hand_on(emit, line, false);
      held_.clear();
      if (!go_on) return false;
    }
  }

  // The stream ended: a last line without a line feed counts too (one cut
  // has been handed on already). False when `emit` answers false.
  template <class F>
  bool finish(F&& emit) {
    bool go_on = true;
    if (!held_.empty() && !dropping_) go_on = hand_on(emit, held_, false);
    held_.clear();
    dropping_ = false;
    return go_on;
  }

  // The bytes of an unfinished line held for the next piece; the memory
  // behind them never grows past the bound.
  [[nodiscard]] std::size_t held() const { return held_.size(); }
  [[nodiscard]] std::size_t held_capacity() const { return held_.capacity(); }

 private:
  template <class F>
  static bool hand_on(F& emit, std::string_view line, bool cut) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view, bool>>) {
      emit(line, cut);
      return true;
    } else {
      return emit(line, cut);
    }
  }

  static bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Keeps `bytes` for the next piece, the buffer growing at most to the
  // bound: a string grown in place may double past it.
  void hold(std::string_view bytes) {
    const std::size_t need = held_.size() + bytes.size();
    if (need > held_.capacity()) {
      std::string grown;
      grown.reserve(std::min(max_line_, std::max(need, 2 * held_.capacity())));
      grown.append(held_);
      held_.swap(grown);
    }
    held_.append(bytes);
  }

  // The held bytes and the start of `part`, up to the bound, without the
  // first bytes of a character the bound splits (part[room] continues it).
  std::string_view cut_head(std::string_view part) {
    const std::size_t room = max_line_ - held_.size();
    hold(part.substr(0, room));
    std::string_view head(held_);
    if (room < part.size() && continues_character(part[room])) {
      std::size_t k = head.size();
      while (k > 0 && head.size() - k < 3 && continues_character(head[k - 1])) --k;
      if (k > 0 && static_cast<unsigned char>(head[k - 1]) >= 0xC0) head = head.substr(0, k - 1);
    }
    return head;
  }

  std::size_t max_line_;
  std::string held_;       // the unfinished line, at most max_line_ bytes
  bool dropping_ = false;  // inside a line handed on cut, until its line feed
};

// Hands each line of `text` to `emit` as a LineSplitter fed the whole text and
// then finished would, but as views into `text` itself, with no bound: the
// text is whole in memory already.
template <class F>
void for_each_line(std::string_view text, F&& emit) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      emit(line);
      return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit(line);
    text.remove_prefix(nl + 1);
  }
}

}  // namespace tv
