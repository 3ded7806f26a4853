/*
 * Tests of the command dispatcher, driven through a ShellHarness. The fixture registers commands
 * in h.table, each with a run mode and the ordered JSON keys that feed its parameters; h.call then
 * sends one invocation and hands back its reply. The tests pin the exact error texts for unknown
 * names and bad arguments, and check that thrown exceptions become rejections. They also check
 * which thread each mode runs on, that emitted events reach the host before the reply, how serial
 * calls queue, and how neighbouring serial_shared calls share a run. The Responder's answer-once
 * rule and the per-window checks on plugin commands are covered too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/args.hpp"
#include "support/log_capture.hpp"
#include "support/shell_harness.hpp"

namespace {

using tv::Result;
using tv::shell::AppHandle;
using tv::shell::Json;
using tv::shell::RunMode;

// Parsed from a JSON string through the EnumNames table below; a string that matches no name is
// rejected with a message that lists every name.
enum class StepId : std::uint8_t { enable_wsl, system_packages };

}  // namespace

template <>
struct tv::json_record::EnumNames<StepId> {
  using enum StepId;
  static constexpr std::string_view type = "StepId";
  // The order of these pairs is the order the "expected one of" list takes in the error text that
  // the table test matches.
  static constexpr std::pair<std::string_view, StepId> names[] = {{"enable_wsl", enable_wsl},
                                                                  {"system_packages", system_packages}};
};

namespace {

struct Step {
  StepId id;
  // Reads the raw value with ArgReader<StepId> and passes its error text on unchanged; the table
  // test shows the dispatcher then prefixes it with the key and command name.
  static std::expected<Step, std::string> from_arg(const Json& v) {
    auto r = tv::shell::ArgReader<StepId>::read(v);
    if (!r) return std::unexpected(r.error());
    return Step{*r};
  }
};

class Dispatcher : public ::testing::Test {
 protected:
  // The keys list given to add is matched in order to the handler's parameters after AppHandle, so
  // search_hf_models reads query, modelType and limit into q, type and limit.
  void SetUp() override {
    auto& t = h.table;
    t.add("get_config", RunMode::sync, {}, [](const AppHandle&) -> Result<Json> { return Json{{"ok", true}}; });
    t.add<Step>("run_setup_step", RunMode::async, {"stepId"},
                [](const AppHandle&, Step s) -> Result<Json> { return s.id == StepId::enable_wsl ? "wsl" : "pkg"; });
    t.add<std::string, std::optional<std::string>, std::optional<std::uint32_t>>(
        "search_hf_models", RunMode::async, {"query", "modelType", "limit"},
        [](const AppHandle&, std::string q, std::optional<std::string> type,
           std::optional<std::uint32_t> limit) -> Result<Json> {
          // An absent optional key arrives as nullopt, so these value_or defaults are what the
          // "optionals absent" row sees: type "-" and limit 20.
          return Json{{"query", q}, {"type", type.value_or("-")}, {"limit", limit.value_or(20)}};
        });
    // One throwing handler per lane (sync, async, serial), so each lane's handling of exceptions
    // is checked, with the what() text as the expected rejection.
    t.add("explodes", RunMode::sync, {}, [](const AppHandle&) -> Result<Json> { throw std::runtime_error("boom"); });
    t.add("explodes_async", RunMode::async, {},
          [](const AppHandle&) -> Result<Json> { throw std::runtime_error("async boom"); });
    t.add("explodes_serial", RunMode::serial, {},
          [](const AppHandle&) -> Result<Json> { throw std::runtime_error("serial boom"); });
    t.add("serial_echo", RunMode::serial, {}, [](const AppHandle&) -> Result<Json> { return "echo"; });
    t.add("fails", RunMode::sync, {}, [](const AppHandle&) -> Result<Json> {
      // Two levels of cause: only the outermost context text reaches the caller, and the full
      // chain goes to the log, as ARejectedCommandLogsItsWholeCauseChainOnce checks.
      return tv::fail(tv::Error("low-level cause").context("Failed to stop backend"));
    });
  }

  tv::testing::ShellHarness h;
};

// One row of the invocation table; value is compared only when ok is true, error only when it is
// false.
struct Case {
  const char* name;
  std::string command;
  tv::shell::Payload args;
  bool ok;
  Json value;         // when ok
  std::string error;  // when not ok
};

TEST_F(Dispatcher, AnswersEachInvocationExactly) {
  // Rows run in order against one fixture, so the last two rows check that the serial lane and the
  // worker pool still answer after the throwing rows before them. Names must match exactly, null
  // and non-object arguments count as a missing key, extra keys are ignored, and with two bad keys
  // the first in declared order (query before limit) is reported.
  const Case cases[] = {
      {"wrong case", "get_Config", Json::object(), false, nullptr, "Command get_Config not found"},
      {"trailing blank", "get_config ", Json::object(), false, nullptr, "Command get_config  not found"},
      {"exact name", "get_config", Json::object(), true, Json{{"ok", true}}, ""},
      {"missing key", "run_setup_step", Json::object(), false, nullptr,
       "invalid args `stepId` for command `run_setup_step`: command run_setup_step missing required key stepId"},
      {"null is missing", "run_setup_step", Json{{"stepId", nullptr}}, false, nullptr,
       "invalid args `stepId` for command `run_setup_step`: command run_setup_step missing required key stepId"},
      {"unknown variant", "run_setup_step", Json{{"stepId", "CudaToolkit"}}, false, nullptr,
       "invalid args `stepId` for command `run_setup_step`: unknown variant `CudaToolkit`, expected one of "
       "`enable_wsl`, `system_packages`"},
      {"wrong type", "search_hf_models", Json{{"query", 5}}, false, nullptr,
       "invalid args `query` for command `search_hf_models`: invalid type: integer `5`, expected a string"},
      {"negative u32", "search_hf_models", Json{{"query", "q"}, {"limit", -1}}, false, nullptr,
       "invalid args `limit` for command `search_hf_models`: invalid value: integer `-1`, expected an unsigned "
       "32-bit integer"},
      {"too large u32", "search_hf_models", Json{{"query", "q"}, {"limit", 5000000000ULL}}, false, nullptr,
       "invalid args `limit` for command `search_hf_models`: invalid value: integer `5000000000`, expected an "
       "unsigned 32-bit integer"},
      {"fraction for u32", "search_hf_models", Json{{"query", "q"}, {"limit", 2.5}}, false, nullptr,
       "invalid args `limit` for command `search_hf_models`: invalid type: floating point `2.5`, expected an "
       "unsigned 32-bit integer"},
      {"first failing key reported", "search_hf_models", Json{{"query", 1}, {"limit", -1}}, false, nullptr,
       "invalid args `query` for command `search_hf_models`: invalid type: integer `1`, expected a string"},
      {"optionals absent", "search_hf_models", Json{{"query", "q"}}, true,
       Json{{"query", "q"}, {"type", "-"}, {"limit", 20}}, ""},
      {"extra key ignored", "search_hf_models", Json{{"query", "q"}, {"theme", "dark"}, {"limit", 3}}, true,
       Json{{"query", "q"}, {"type", "-"}, {"limit", 3}}, ""},
      {"bytes payload", "run_setup_step", tv::shell::Bytes{1, 2, 3}, false, nullptr,
       "invalid args `stepId` for command `run_setup_step`: command run_setup_step expected a value for key stepId "
       "but the IPC call used a bytes payload"},
      {"non-object args", "run_setup_step", Json::array({"enable_wsl"}), false, nullptr,
       "invalid args `stepId` for command `run_setup_step`: command run_setup_step missing required key stepId"},
      {"outermost message only", "fails", Json::object(), false, nullptr, "Failed to stop backend"},
      {"throwing sync handler", "explodes", Json::object(), false, nullptr, "boom"},
      {"throwing async handler", "explodes_async", Json::object(), false, nullptr, "async boom"},
      {"throwing serial handler", "explodes_serial", Json::object(), false, nullptr, "serial boom"},
      {"the lane goes on after a throw", "serial_echo", Json::object(), true, "echo", ""},
      {"still working after a throw", "run_setup_step", Json{{"stepId", "system_packages"}}, true, "pkg", ""},
  };
  for (const auto& c : cases) {
    // Tags any failure inside this iteration with the row's name, since all rows share one test
    // body.
    SCOPED_TRACE(c.name);
    auto r = h.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok)
      EXPECT_EQ(r.value, c.value);
    else
      EXPECT_EQ(r.error, c.error);
  }
}

// The thread ids are written by the handlers and read only after h.call has returned, which it
// does once the reply has come.
TEST_F(Dispatcher, SyncRunsOnMainThreadAsyncOnAWorker) {
  std::thread::id sync_thread, async_thread;
  h.table.add("where_sync", RunMode::sync, {}, [&](const AppHandle&) -> Result<Json> {
    sync_thread = std::this_thread::get_id();
    return nullptr;
  });
  h.table.add("where_async", RunMode::async, {}, [&](const AppHandle&) -> Result<Json> {
    async_thread = std::this_thread::get_id();
    return nullptr;
  });
  ASSERT_TRUE(h.call("where_sync").ok);
  ASSERT_TRUE(h.call("where_async").ok);
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  EXPECT_NE(async_thread, std::this_thread::get_id());
}

// 200 emits followed by one reply must give exactly 201 host entries: indices 0 to 199 hold events
// in emit order, and the reply comes last.
TEST_F(Dispatcher, EventsArriveInOrderBeforeTheReply) {
  h.table.add("chatty", RunMode::async, {}, [](const AppHandle& app) -> Result<Json> {
    for (int i = 0; i < 200; ++i) app.emit("setup-step-output", Json{{"n", i}});
    return "done";
  });
  auto r = h.call("chatty");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(h.host.received.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(h.host.received[i].kind, tv::testing::Received::event);
    EXPECT_EQ(h.host.received[i].payload["n"], i);
  }
  EXPECT_EQ(h.host.received.back().kind, tv::testing::Received::reply);
}

// Each "long" handler spins until release is set, and "short" is what sets it. If short could not
// get a thread, every long one would spin on, and h.call would give up with ok false.
TEST_F(Dispatcher, LongAsyncCommandDoesNotHoldUpShortOnes) {
  std::atomic<bool> release{false};
  h.table.add("long", RunMode::async, {}, [&](const AppHandle&) -> Result<Json> {
    while (!release) std::this_thread::yield();
    return nullptr;
  });
  h.table.add("short", RunMode::async, {}, [&](const AppHandle&) -> Result<Json> {
    release = true;
    return nullptr;
  });
  // Start several long ones first: whatever the pool's size, "short" must run.
  for (int i = 0; i < 16; ++i) {
    tv::shell::Invocation inv;
    inv.command = "long";
    // A responder that drops its reply, so these 16 calls are fired without the test waiting on
    // them.
    inv.responder = tv::shell::Responder([](tv::shell::Reply) {});
    h.framework.invoke(std::move(inv));
  }
  // The harness gives up on an answer that does not come, rather than hang.
  EXPECT_TRUE(h.call("short").ok);
  // Lets every spinning "long" handler end even when "short" never ran, so no worker is left
  // looping after the test.
  release = true;
}

// The serial lane: a command held there by a program that does not end
// leaves the main loop free for other calls; the next serial command starts
// only once the held one has answered; a command's events come before its
// answer; and every call is answered, in the order called.
TEST_F(Dispatcher, SerialCommandsRunOneAtATimeInOrderOffTheMainLoop) {
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<std::string> ran;
  // The mutex is needed because serial handlers append from a lane thread while the test thread
  // reads ran.
  const auto note = [&](const char* name) {
    std::lock_guard lock(mutex);
    ran.emplace_back(name);
  };
  h.table.add("held", RunMode::serial, {}, [&](const AppHandle& app) -> Result<Json> {
    note("held");
    EXPECT_FALSE(h.loop.on_main_thread());
    app.emit("setup-step-output", Json{{"line", "still working"}});
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "held";
  });
  h.table.add("after", RunMode::serial, {}, [&](const AppHandle&) -> Result<Json> {
    note("after");
    return "after";
  });
  // send queues a call without waiting; each answer is later recorded in h.answered as name=json,
  // in the order the answers come.
  h.send("held");
  h.send("after");
  // Answered while the held command runs, which a command on the main loop
  // would have kept waiting until the end.
  EXPECT_TRUE(h.call("get_config").ok);
  EXPECT_TRUE(h.call("run_setup_step", Json{{"stepId", "enable_wsl"}}).ok);
  // Nothing is answered yet: held is still spinning and after waits behind it in the lane.
  EXPECT_TRUE(h.answered.empty());
  {
    std::lock_guard lock(mutex);
    // The lane may not have started held yet, so ran may be empty; "after" must not be in it while
    // held runs.
    EXPECT_TRUE(ran.empty() || ran == std::vector<std::string>{"held"}) << ::testing::PrintToString(ran);
  }
  release = true;
  // Waits for the two serial answers; after then runs once held returns.
  ASSERT_TRUE(h.wait_for_answers(2));
  EXPECT_EQ(h.answered, (std::vector<std::string>{R"(held="held")", R"(after="after")"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"held", "after"}));
  std::vector<std::string> delivered;
  // Keeps only the events and the reply to held, so the check is that held's event reached the
  // host before its answer.
  for (const auto& r : h.host.received)
    if (r.kind == tv::testing::Received::event || r.name == "held") delivered.push_back(r.name);
  EXPECT_EQ(delivered, (std::vector<std::string>{"setup-step-output", "held"}));
}

// Calls of a shared command that wait in the lane one right behind the other
// are answered by one run, which starts after the last of them came; a call
// of another serial command between them starts a new run after it.
TEST_F(Dispatcher, SharedCallsInARowShareOneRunAndItsAnswer) {
  std::atomic<bool> release{false};
  std::atomic<int> loads{0};
  h.table.add("hold", RunMode::serial, {}, [&](const AppHandle&) -> Result<Json> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
  });
  // Returns the incremented counter, so each run's answer tells which run produced it.
  h.table.add("load", RunMode::serial_shared, {}, [&](const AppHandle&) -> Result<Json> { return ++loads; });
  h.table.add("save", RunMode::serial, {}, [](const AppHandle&) -> Result<Json> { return nullptr; });
  // hold occupies the lane while the other six queue. Loads 2 and 3 share run 1, save breaks the
  // row, and loads 5 to 7 share run 2, so loads ends at 2.
  for (const char* c : {"hold", "load", "load", "save", "load", "load", "load"}) h.send(c);
  release = true;
  ASSERT_TRUE(h.wait_for_answers(7));
  EXPECT_EQ(h.answered,
            (std::vector<std::string>{"hold=null", "load=1", "load=1", "save=null", "load=2", "load=2", "load=2"}));
  EXPECT_EQ(loads, 2);
  // Registering a serial_shared command that takes arguments is refused with invalid_argument.
  EXPECT_THROW(h.table.add<std::string>("shared_with_args", RunMode::serial_shared, {"text"},
                                        [](const AppHandle&, std::string t) -> Result<Json> { return t; }),
               std::invalid_argument);
}

// The page sees the outermost text; the log gets every cause below it, once
// per rejected call, whichever lane the command ran on.
TEST_F(Dispatcher, ARejectedCommandLogsItsWholeCauseChainOnce) {
  // A three-level chain, to show the log joins every cause with ": ", outermost first.
  h.table.add("fails_async", RunMode::async, {}, [](const AppHandle&) -> Result<Json> {
    return tv::fail(
        tv::Error("Connection refused").context("Failed to reach the hub").context("Failed to request model file"));
  });
  tv::testing::LogCapture log;
  EXPECT_EQ(h.call("fails").error, "Failed to stop backend");
  EXPECT_EQ(h.call("fails_async").error, "Failed to request model file");
  EXPECT_TRUE(h.call("serial_echo").ok);
  // One WARN record per rejected call, in call order, formatted as "command NAME failed: "
  // followed by the chain. The sync and async rejections are logged alike, and the successful
  // serial call adds none.
  EXPECT_EQ(log.records_of("tolvanger::dispatch"),
            (std::vector<std::string>{
                "WARN command fails failed: Failed to stop backend: low-level cause",
                "WARN command fails_async failed: Failed to request model file: Failed to reach the hub: "
                "Connection refused",
            }));
}

// Two handlers under one name would leave the first one silently unreachable.
TEST_F(Dispatcher, ACommandRegisteredTwiceIsRefused) {
  // A second add under a name already taken throws, and the first registration stays: the earlier
  // handler's value and its sync mode are unchanged.
  EXPECT_THROW(h.table.add("get_config", RunMode::async, {}, [](const AppHandle&) -> Result<Json> { return 2; }),
               std::invalid_argument);
  EXPECT_EQ(h.call("get_config").value, (Json{{"ok", true}}));
  EXPECT_EQ(h.table.mode_of("get_config"), RunMode::sync);
}

TEST(Responder, AnswersOnceAndEvenWhenDropped) {
  std::vector<tv::shell::Reply> got;
  {
    tv::shell::Responder r([&](tv::shell::Reply reply) { got.push_back(reply); });
    // The first answer wins; the reject after it sends nothing, so this scope adds one reply.
    r.resolve(1);
    r.reject("second answer is ignored");
  }
  {
    // Destroyed without any answer, the responder still sends one rejection, carrying kUnanswered
    // as its error.
    tv::shell::Responder r([&](tv::shell::Reply reply) { got.push_back(reply); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].value, 1);
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].error, tv::shell::Responder::kUnanswered);
}

// Names with the "plugin:" prefix are checked against what the calling window is granted; other
// commands run in any window.
TEST(Grant, PluginCommandsAreCheckedAppCommandsNever) {
  tv::testing::ShellHarness h;
  h.table.add("get_config", RunMode::sync, {}, [](const AppHandle&) -> Result<Json> { return 1; });
  for (const char* name : {"plugin:process|exit", "plugin:process|restart"})
    h.table.add<>(name, RunMode::sync, {}, [](const AppHandle&) -> Result<Json> { return nullptr; });

  // In window "main", exit is refused but restart is allowed; in "other", restart is refused too,
  // while get_config still runs there.
  EXPECT_EQ(h.call("plugin:process|exit", Json{{"code", 3}}).error,
            "Command plugin:process|exit is not allowed in window \"main\"");
  EXPECT_TRUE(h.call("plugin:process|restart").ok);
  EXPECT_EQ(h.call("plugin:process|restart", Json::object(), "other").error,
            "Command plugin:process|restart is not allowed in window \"other\"");
  // These plugin:app commands answer although this test registers none of them; an unknown name
  // under the same prefix is still "not found".
  EXPECT_EQ(h.call("plugin:app|version").value, "0.2.2");
  EXPECT_EQ(h.call("plugin:app|name").value, "Tolvanger");
  EXPECT_EQ(h.call("plugin:app|identifier").value, "com.tolvanger.app");
  EXPECT_EQ(h.call("plugin:app|nothing").error, "Command plugin:app|nothing not found");
  EXPECT_TRUE(h.call("get_config", Json::object(), "other").ok);
}

}  // namespace
