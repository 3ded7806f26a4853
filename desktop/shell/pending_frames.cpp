#include "desktop/shell/pending_frames.hpp"

#include "desktop/shell/wire.hpp"

namespace tv::shell {

std::string PendingFrames::frame(std::span<const std::string> events, Receipt receipt) {
  if (!receipt) return wire::encode_events(events);
  held_.emplace_back(++last_, std::move(receipt));
  return wire::encode_events(events, last_);
}

bool PendingFrames::take_ack(std::string_view text) {
  const auto n = wire::decode_ack(text);
  if (!n) return false;
  if (*n == 0) held_.clear();
  // Frames are dispatched in the order they were sent: one acknowledged
  // means every one before it was dispatched, or lost.
  while (!held_.empty() && held_.front().first <= *n) held_.pop_front();
  return true;
}

}  // namespace tv::shell
