#pragma once
// What a command gets to talk back to the window: emitting named events.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/events.hpp"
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
  void send_channel(std::uint64_t channel, const Json& message) const {
    outbox_->to_host(Frame::channel, wire::encode_channel(channel, message));
  }
  // A reply for one page, behind every event sent before it.
  void reply(std::weak_ptr<Page> page, std::string text) const {
    outbox_->to_page(std::move(page), Frame::reply, std::move(text));
  }
  // The same path as emit(), for work in core that reports through a sink.
  [[nodiscard]] EventSink event_sink() const {
    return [handle = *this](std::string_view name, const Json& payload) { handle.emit(name, payload); };
  }
  // The same for work that can outrun the pages (a setup step's output):
  // off the main thread each event waits while the pages are far behind
  // (see Outbox), which holds the work back in turn.
  [[nodiscard]] EventSink waiting_sink() const {
    return [outbox = outbox_](std::string_view name, const Json& payload) {
      std::vector<std::string> one;
      one.push_back(wire::encode_event(name, payload));
      outbox->events(std::move(one), true);
    };
  }

  // The handle a command called from `page` gets: caller_sink() and
  // caller_gone() then concern that page.
  [[nodiscard]] AppHandle for_page(std::weak_ptr<Page> page) const {
    AppHandle h = *this;
    if (auto p = page.lock())
      h.caller_gone_ = p->gone();
    else
      h.caller_gone_ = gone_already();
    h.caller_ = std::move(page);
    return h;
  }
  // For work whose events mean something only to the page that asked (the
  // pieces of one chat reply): they go to that page alone, in order, behind
  // everything sent to it before; a call from no page reports to every page.
  // The work may outrun the page, so off the main thread each event waits
  // while the page is far behind, as with waiting_sink().
  [[nodiscard]] EventSink caller_sink() const {
    return [outbox = outbox_, page = caller_](std::string_view name, const Json& payload) {
      std::vector<std::string> one;
      one.push_back(wire::encode_event(name, payload));
      if (page)
        outbox->events_to(*page, std::move(one), true);
      else
        outbox->events(std::move(one), true);
    };
  }
  // Asked to stop once the calling page has gone; never for a call from no page.
  [[nodiscard]] std::stop_token caller_gone() const { return caller_gone_; }

  [[nodiscard]] MainLoop& main_loop() const { return *loop_; }
  // How far behind the pages are (see Outbox::backlog).
  [[nodiscard]] Outbox::Backlog backlog() const { return outbox_->backlog(); }

 private:
  static std::stop_token gone_already() {
    std::stop_source s;
    s.request_stop();
    return s.get_token();
  }

  MainLoop* loop_;
  std::shared_ptr<Outbox> outbox_;
  std::optional<std::weak_ptr<Page>> caller_;
  std::stop_token caller_gone_;
};

}  // namespace tv::shell
