#pragma once
// What a command gets to talk back to the window: emitting named events.
#include <memory>
#include <string>
#include <string_view>

#include "core/util/events.hpp"
#include "desktop/shell/invocation.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/page.hpp"

namespace tv::shell {

// The pages that hear events and channel messages; lives as long as the
// application.
using Host = Page;

class AppHandle {
 public:
  AppHandle(MainLoop& loop, Host& host) : loop_(&loop), host_(&host) {}

  // Fire-and-forget: queued behind everything sent before it, never waited
  // on. The text is built here, on the caller's thread.
  void emit(std::string_view name, const Json& payload) const {
    post(Frame::event, wire::encode_event(name, payload));
  }
  void send_channel(std::uint64_t channel, const Json& message) const {
    post(Frame::channel, wire::encode_channel(channel, message));
  }
  // The same path as emit(), for work in core that reports through a sink.
  [[nodiscard]] EventSink event_sink() const {
    return [handle = *this](std::string_view name, Json payload) { handle.emit(std::string(name), std::move(payload)); };
  }
  [[nodiscard]] MainLoop& main_loop() const { return *loop_; }

 private:
  void post(Frame kind, std::string text) const {
    loop_->post([host = host_, kind, text = std::move(text)]() mutable { host->send(kind, std::move(text)); });
  }

  MainLoop* loop_;
  Host* host_;
};

}  // namespace tv::shell
