#pragma once
// Drives the framework without a window: calls are posted to a QueueLoop run
// by the test thread (the "main thread"), and everything the page would
// receive, events and the reply, is recorded in arrival order.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/framework.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "support/wait_scale.hpp"

namespace tv::testing {

struct Received {
  enum Kind { event, reply } kind;
  std::string name;  // event name
  shell::Json payload;
  shell::Reply answer;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when it arrived
};

class RecordingHost : public shell::Host {
 public:
  std::vector<Received> received;

 protected:
  void deliver(shell::Frame kind, std::string text) override {
    if (kind != shell::Frame::event) return;
    auto m = shell::Json::parse(text);
    received.push_back({Received::event, m["event"].get<std::string>(), std::move(m["payload"]), {}});
  }
};

// Runs `loop` until `done()`, which may come true with no task to run (a
// worker that waits), so it is asked at least every 10 ms; false when it
// did not within `bound` (at the suite's wait factor).
inline bool run_polling(shell::QueueLoop& loop, const std::function<bool()>& done,
                        std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.run_until(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
  return true;
}

class ShellHarness {
 public:
  // How long a call may take to be answered before the test fails.
  [[nodiscard]] static std::chrono::milliseconds deadline() { return scaled(std::chrono::seconds(60)); }

  explicit ShellHarness(shell::AppContext ctx = shell::build_app_context({}))
      : context(std::move(ctx)), framework(context, table, shell::AppHandle(loop, host)) {}

  // Calls `command` (from `page` when given) without waiting: its reply is
  // put in the answer once it has arrived on the main thread.
  std::shared_ptr<std::optional<shell::Reply>> start(const std::string& command,
                                                     shell::Payload args = shell::Json::object(),
                                                     const std::string& window = "main",
                                                     std::optional<std::weak_ptr<shell::Page>> page = std::nullopt) {
    auto answer = std::make_shared<std::optional<shell::Reply>>();
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window = window;
    inv.page = std::move(page);
    inv.responder = shell::Responder([this, answer](shell::Reply r) {
      loop.post([this, answer, r = std::move(r)]() mutable {
        host.received.push_back({Received::reply, {}, nullptr, r});
        *answer = std::move(r);
      });
    });
    loop.post([this, inv = std::move(inv)]() mutable { framework.invoke(std::move(inv)); });
    return answer;
  }

  // Calls `command` (from `page` when given) and runs the main loop until
  // its reply has arrived.
  shell::Reply call(const std::string& command, shell::Payload args = shell::Json::object(),
                    const std::string& window = "main", std::optional<std::weak_ptr<shell::Page>> page = std::nullopt) {
    auto answer = start(command, std::move(args), window, std::move(page));
    // A dispatcher that never answers fails the test instead of hanging it.
    if (!loop.run_until([&] { return answer->has_value(); }, std::chrono::steady_clock::now() + deadline())) {
      ADD_FAILURE() << command << " was not answered in time";
      return shell::Reply{false, nullptr, "no answer"};
    }
    return std::move(**answer);
  }

  // Calls `command` and goes on at once (on the main thread, as the page's
  // calls come): its answer is recorded in `answered` as "command=value"
  // (the value's JSON) or "command!error", with those of the other calls
  // sent this way in the order they reach the main loop, and in
  // host.received named after the command.
  void send(const std::string& command, shell::Payload args = shell::Json::object()) {
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.responder = shell::Responder([this, command](shell::Reply r) {
      loop.post([this, command, r = std::move(r)] {
        answered.push_back(command + (r.ok ? "=" + r.value.dump() : "!" + r.error));
        host.received.push_back({Received::reply, command, nullptr, r});
      });
    });
    framework.invoke(std::move(inv));
  }
  // Runs the main loop until `n` sent calls are answered; false when that
  // takes longer than deadline().
  bool wait_for_answers(std::size_t n) {
    return loop.run_until([&] { return answered.size() >= n; }, std::chrono::steady_clock::now() + deadline());
  }

  shell::AppContext context;
  shell::CommandTable table;
  shell::QueueLoop loop;
  RecordingHost host;
  shell::Framework framework;
  std::vector<std::string> answered;
};

}  // namespace tv::testing
