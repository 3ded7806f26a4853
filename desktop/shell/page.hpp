#pragma once
// Where texts for a page go. Each host implements one hook, "deliver this
// text to the page"; everything above it (what a reply, an event or a
// channel message looks like) is built once, in wire.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/wire.hpp"

namespace tv::shell {

// What a text carries. A text is one frame for the page's bridge: one
// WebSocket message or one script call.
enum class Frame { reply, event, channel };

// Held while a batch of events is on its way to the page. When the last copy
// is dropped the sender learns that the page has the batch (or that it was
// lost), and may send the next one: this is how a page that falls behind
// slows the work that reports to it instead of letting a queue grow.
using Receipt = std::shared_ptr<void>;

class Page {
 public:
  virtual ~Page() { gone_.request_stop(); }

  // Asked to stop when the page goes away (its window loads anew, its
  // connection closes): work done for this page alone may end then.
  [[nodiscard]] std::stop_token gone() const { return gone_.get_token(); }

  void event(std::string_view name, const Json& payload) { deliver(Frame::event, wire::encode_event(name, payload)); }
  void channel(std::uint64_t channel, const Json& message) {
    deliver(Frame::channel, wire::encode_channel(channel, message));
  }
  // A text already encoded (on the thread that produced it). Main thread only.
  void send(Frame kind, std::string text) { deliver(kind, std::move(text)); }
  // Event texts (each of wire::encode_event) in order, which the page's
  // bridge dispatches one by one. Main thread only.
  void send_events(std::vector<std::string> events, Receipt receipt = {}) {
    deliver_events(std::move(events), std::move(receipt));
  }

 protected:
  // Hands one text to the page; called on the main thread only.
  virtual void deliver(Frame kind, std::string text) = 0;
  // Hands a batch of events to the page. A host whose transport costs per
  // frame sends them as one frame and keeps the receipt until the page has
  // it (PendingFrames); by default each event goes on its own.
  virtual void deliver_events(std::vector<std::string> events, Receipt receipt) {
    for (auto& e : events) deliver(Frame::event, std::move(e));
    // Handed over: the page has them, so the batch's receipt goes back now.
    receipt.reset();
  }

 private:
  std::stop_source gone_;
};

// A page end whose owner (a window, a connection) holds it and hands out weak
// references: a reply that comes after the owner is gone finds nothing and
// is dropped, never sent through a dangling pointer.
class LeasedPage final : public Page {
 public:
  using Deliver = std::move_only_function<void(Frame, std::string)>;
  using DeliverEvents = std::move_only_function<void(std::vector<std::string>, Receipt)>;
  // Batches of events go to `events` with their receipt, when given; else
  // each event goes to `deliver` on its own.
  explicit LeasedPage(Deliver deliver, DeliverEvents events = nullptr)
      : deliver_(std::move(deliver)), events_(std::move(events)) {}

 protected:
  void deliver(Frame kind, std::string text) override { deliver_(kind, std::move(text)); }
  void deliver_events(std::vector<std::string> events, Receipt receipt) override {
    if (!events_) return Page::deliver_events(std::move(events), std::move(receipt));
    events_(std::move(events), std::move(receipt));
  }

 private:
  Deliver deliver_;
  DeliverEvents events_;
};

}  // namespace tv::shell
