#pragma once
// The loopback host: HTTP for the page and its files, and a WebSocket per
// page for the bridge, on 127.0.0.1 only. The host has no window, so its
// network and its main loop share one thread: the thread that calls
// run_until() reads a page's call and runs it (a sync command runs right
// there, one at a time), writes the answer, and runs every task other
// threads post to the main loop in between. Replies and events reach each
// page in the order they were sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/invocation.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/page.hpp"
#include "tools/webhost/access.hpp"

namespace tv::webhost {

// A page holding the token is served whatever other clients do: a
// connection is only counted against the others until its request has shown
// the token, and pages (WebSockets) are counted apart from requests.
struct ServerLimits {
  // Connections whose request has not shown the token yet; when one more
  // comes, the oldest of them is closed.
  std::size_t max_unproven = 32;
  std::chrono::seconds header_timeout{5};  // to send a whole request header
  std::size_t max_pages = 16;              // open WebSockets; one more is refused
  std::size_t max_message = 1024 * 1024;   // largest WebSocket message from a page
  std::chrono::seconds request_timeout{30};
  std::chrono::seconds idle_timeout{60};  // a page that stops answering pings is dropped
};

// Handles one text from a page, whose answers go to `page`; called on the
// main thread.
using Dispatch = std::move_only_function<void(std::string_view text, std::weak_ptr<shell::Page> page)>;

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port; `content` answers a GET for a path
  // (query removed), nothing for a miss.
  static Result<std::unique_ptr<LoopbackServer>> bind(ServerLimits limits, shell::AssetResolver content);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const Access& access() const;

  // The host's main loop; callable from any thread. Its tasks run on the
  // thread in run_until(), among the network's own work.
  [[nodiscard]] shell::MainLoop& loop();

  // Set before start(); calls arrive only after it.
  void set_dispatch(Dispatch dispatch);
  // Called (on the main thread) on SIGTERM or SIGINT.
  void on_signal(std::function<void()> handler);
  // Starts accepting pages; they are served once run_until() runs.
  void start();
  // Serves pages and runs the main loop's tasks on the calling thread, which
  // becomes the main thread, until `done()` holds after one of them.
  void run_until(const std::function<bool()>& done);

  // Sends one JSON text to every connected page, after everything sent
  // before it; called on the main thread.
  void broadcast(std::string text);
  // The same for a batch of events, as one frame; `receipt` is dropped once
  // every page has dispatched it (at once when no page is connected).
  void broadcast_events(std::span<const std::string> events, shell::Receipt receipt);

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::webhost
