#pragma once
// Batches of events on their way to one page, until the page says it has
// them. No host's transport tells when the page has run a text (a posted web
// message, a WebSocket write, a script call whose page is busy), so each
// batch's frame is numbered and the page's bridge answers {"ack": N} once it
// has dispatched frame N. The receipts of N and of every frame before it are
// dropped then, which lets the outbox send the next batch: a page that stops
// taking batches holds back the work that reports to it, in every host alike.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/page.hpp"

namespace tv::shell {

class PendingFrames {
 public:
  // The frame for `events`: numbered, and `receipt` kept until the page
  // acknowledges it, when there is a receipt; plain otherwise.
  [[nodiscard]] std::string frame(std::span<const std::string> events, Receipt receipt);

  // True when `text` from the page is an acknowledgement, which is taken
  // here; any other text is a call, for the framework. A page that starts
  // acknowledges 0: it has had no frame, so those still held went to a page
  // that is gone and are let go.
  bool take_ack(std::string_view text);

  // The page is gone or going (it loads anew, its process ended, the window
  // closes): nothing held will be acknowledged, so every receipt is dropped.
  void let_go() { held_.clear(); }

  [[nodiscard]] std::size_t held() const { return held_.size(); }

 private:
  std::uint64_t last_ = 0;
  std::deque<std::pair<std::uint64_t, Receipt>> held_;
};

}  // namespace tv::shell
