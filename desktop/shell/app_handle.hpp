#pragma once
// What a command gets to talk back to the window: emitting named events.
#include <memory>
#include <string>
#include <string_view>

#include "core/util/events.hpp"
#include "desktop/shell/invocation.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/outbox.hpp"
#include "desktop/shell/page.hpp"

namespace tv::shell {

// The pages that hear events and channel messages; lives as long as the
// application.
using Host = Page;

class AppHandle {
 public:
  AppHandle(MainLoop& loop, Host& host) : loop_(&loop), outbox_(Outbox::make(loop, host)) {}

  // Fire-and-forget: queued behind everything sent before it, never waited
  // on. The text is built here, on the caller's thread.
  void emit(std::string_view name, const Json& payload) const {
    std::vector<std::string> one;
    one.push_back(wire::encode_event(name, payload));
    outbox_->events(std::move(one), false);
  }
  // Many events of one name in order, handed over at once, for a source
  // that can outrun the page: off the main thread it waits while the page
  // is far behind (see Outbox), which holds the source back in turn.
  void emit_all(std::string_view name, const std::vector<Json>& payloads) const {
    std::vector<std::string> texts;
    texts.reserve(payloads.size());
    for (const auto& p : payloads) texts.push_back(wire::encode_event(name, p));
    emit_encoded(std::move(texts));
  }
  // The same for texts already encoded (wire::encode_event_text).
  void emit_encoded(std::vector<std::string> texts) const { outbox_->events(std::move(texts), true); }
  void send_channel(std::uint64_t channel, const Json& message) const {
    outbox_->to_host(Frame::channel, wire::encode_channel(channel, message));
  }
  // A reply for one page, behind every event sent before it.
  void reply(std::weak_ptr<Page> page, std::string text) const {
    outbox_->to_page(std::move(page), Frame::reply, std::move(text));
  }
  // The same path as emit(), for work in core that reports through a sink.
  [[nodiscard]] EventSink event_sink() const {
    return [handle = *this](std::string_view name, Json payload) { handle.emit(name, payload); };
  }
  [[nodiscard]] MainLoop& main_loop() const { return *loop_; }

 private:
  MainLoop* loop_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace tv::shell
