#pragma once
// What a command gets to talk back to the window: emitting named events.
#include <memory>
#include <string>
#include <string_view>

#include "core/util/events.hpp"
#include "desktop/shell/invocation.hpp"
#include "desktop/shell/main_loop.hpp"

namespace tv::shell {

// The window side of the framework; called on the main thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual void deliver_event(std::string_view name, const Json& payload) = 0;
  // A message on a channel the page opened for one call (update progress).
  virtual void deliver_channel(std::uint64_t channel, const Json& message) { (void)channel, (void)message; }
};

class AppHandle {
 public:
  AppHandle(MainLoop& loop, Host& host) : loop_(&loop), host_(&host) {}

  // Fire-and-forget: queued behind everything sent before it, never waited on.
  void emit(std::string name, Json payload) const {
    Host* host = host_;
    loop_->post([host, name = std::move(name), payload = std::move(payload)] { host->deliver_event(name, payload); });
  }
  void send_channel(std::uint64_t channel, Json message) const {
    Host* host = host_;
    loop_->post([host, channel, message = std::move(message)] { host->deliver_channel(channel, message); });
  }
  // The same path as emit(), for work in core that reports through a sink.
  [[nodiscard]] EventSink event_sink() const {
    return [handle = *this](std::string_view name, Json payload) { handle.emit(std::string(name), std::move(payload)); };
  }
  [[nodiscard]] MainLoop& main_loop() const { return *loop_; }

 private:
  MainLoop* loop_;
  Host* host_;
};

}  // namespace tv::shell
