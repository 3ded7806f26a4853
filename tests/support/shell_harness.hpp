#pragma once
// Drives the framework without a window: calls are posted to a QueueLoop run
// by the test thread (the "main thread"), and everything the page would
// receive, events and the reply, is recorded in arrival order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/framework.hpp"
#include "desktop/shell/queue_loop.hpp"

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

class ShellHarness {
 public:
  static constexpr std::chrono::seconds kDeadline{60};

  explicit ShellHarness(shell::AppContext ctx = shell::build_app_context({}))
      : context(std::move(ctx)), framework(context, table, shell::AppHandle(loop, host)) {}

  // Calls `command` (from `page` when given) and runs the main loop until
  // its reply has arrived.
  shell::Reply call(const std::string& command, shell::Payload args = shell::Json::object(),
                    const std::string& window = "main", std::optional<std::weak_ptr<shell::Page>> page = std::nullopt) {
    bool done = false;
    shell::Reply reply;
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window = window;
    inv.page = std::move(page);
    inv.responder = shell::Responder([&](shell::Reply r) {
      loop.post([&, r = std::move(r)]() mutable {
        host.received.push_back({Received::reply, {}, nullptr, r});
        reply = std::move(r);
        done = true;
      });
    });
    loop.post([&] { framework.invoke(std::move(inv)); });
    // A dispatcher that never answers fails the test instead of hanging it.
    if (!loop.run_until([&] { return done; }, std::chrono::steady_clock::now() + kDeadline)) {
      ADD_FAILURE() << command << " was not answered in time";
      return shell::Reply{false, nullptr, "no answer"};
    }
    return reply;
  }

  shell::AppContext context;
  shell::CommandTable table;
  shell::QueueLoop loop;
  RecordingHost host;
  shell::Framework framework;
};

}  // namespace tv::testing
