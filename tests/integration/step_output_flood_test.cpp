// A step that prints far more than any batch holds: every line reaches the
// listener once, in order, as its own "setup-step-output" event, between
// the "running" and the final status, through both hosts that carry events
// out of the process: the loopback web host's WebSocket and the command-line
// tool's event file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/websocket.hpp"
#include "platform/process.hpp"
#include "support/invoke_tool.hpp"
#include "support/spawn.hpp"
#include "support/wsl_machine.hpp"

namespace {

using tv::testing::read_text;
using tv::testing::write_text;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kLines = 20000;

// Every event in the order it arrived, whether it came alone or in a batch.
void collect(const Json& message, std::vector<Json>& events) {
  if (message.contains("events"))
    for (const auto& e : message["events"]) events.push_back(e);
  else if (message.contains("event"))
    events.push_back(message);
}

std::vector<Json> through_invoke(const fs::path& dir, const fs::path& script) {
  const fs::path file = dir / "events.jsonl";
  auto r = tv::platform::run(tv::platform::Command{
      std::string(TV_BIN_DIR) + "/tolvanger-invoke",
      {"run_setup_step", R"({"stepId":"cuda_toolkit"})", "--events", file.string(), "--step-script", script.string()}});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  std::vector<Json> events;
  std::istringstream lines(read_text(file));
  for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
  return events;
}

// Starts the web host, opens its page socket as a page would (its cookie
// and Origin, and acknowledging each batch once it has it), runs the step and
// reads until the answer.
std::vector<Json> through_webhost(const fs::path&, const fs::path& script) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid =
      tv::testing::spawn_program({std::string(TV_BIN_DIR) + "/tolvanger-webhost", "--step-script", script.string()},
                                 {.out = out[1], .close = out[0], .keep_errors = true});
  ::close(out[1]);
  std::string first;
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) first += c;
  struct Stop {
    pid_t pid;
    int fd;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(fd);
    }
  } stop{pid, out[0]};

  const std::string url = Json::parse(first)["url"];  // http://127.0.0.1:PORT/?token=T
  const auto colon = url.find(':', 7), slash = url.find('/', colon);
  const std::string port = url.substr(colon + 1, slash - colon - 1);
  const std::string token = url.substr(url.find("token=") + 6);
  tv::websocket::Options options;
  options.read_timeout = std::chrono::seconds(60);
  options.headers = {{"Origin", "http://127.0.0.1:" + port}, {"Cookie", "tolvanger_token_" + port + "=" + token}};
  auto ws = tv::websocket::Client::connect("ws://127.0.0.1:" + port + "/__tolvanger/ipc", options);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().detail);
  if (!ws) return {};
  EXPECT_TRUE(ws->send_text(R"({"id":1,"cmd":"run_setup_step","args":{"stepId":"cuda_toolkit"}})"));
  std::vector<Json> events;
  for (;;) {
    auto text = ws->read_text();
    EXPECT_TRUE(text) << (text ? "" : text.error().detail);
    if (!text) break;
    const Json m = Json::parse(*text);
    if (m.contains("id")) {
      EXPECT_EQ(m["ok"], true) << *text;
      break;
    }
    collect(m, events);
    if (m.contains("ack")) {
      EXPECT_TRUE(ws->send_text(Json{{"ack", m["ack"]}}.dump()));
    }
  }
  ws->close();
  return events;
}

struct Host {
  const char* name;
  std::vector<Json> (*run)(const fs::path& dir, const fs::path& script);
};

class StepOutputFlood : public ::testing::TestWithParam<Host> {};

TEST_P(StepOutputFlood, EveryLineArrivesOnceInOrderAsItsOwnEvent) {
  tv::testing::WslMachine box;
  box.distributions({"Ubuntu"});
  // bash runs the script right here, so only our side of the pipes is measured.
  box.prepend_path(fs::path(TV_TESTS_DIR) / "doubles" / "streaming-wsl");
  const fs::path script = box.root / "flood.sh";
  write_text(script, "for ((i = 1; i <= " + std::to_string(kLines) + "; i++)); do echo \"line $i\"; done\n");

  const auto events = GetParam().run(box.root, script);
  ASSERT_EQ(events.size(), kLines + 2u);
  const Json running = {{"step_id", "cuda_toolkit"}, {"status", "running"}, {"error", nullptr}};
  EXPECT_EQ(events.front(), (Json{{"event", "setup-step-status"}, {"payload", running}}));
  for (int i = 1; i <= kLines; ++i) {
    const Json want = {{"step_id", "cuda_toolkit"}, {"line", "line " + std::to_string(i)}, {"is_error", false}};
    ASSERT_EQ(events[i], (Json{{"event", "setup-step-output"}, {"payload", want}})) << "line " << i;
  }
  const Json done = {{"step_id", "cuda_toolkit"}, {"status", "completed"}, {"error", nullptr}};
  EXPECT_EQ(events.back(), (Json{{"event", "setup-step-status"}, {"payload", done}}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, StepOutputFlood,
                         ::testing::Values(Host{"invoke_event_file", through_invoke},
                                           Host{"webhost_websocket", through_webhost}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step whose program prints a line of 64 MiB: the line reaches the
// listener cut at the bound, with the marker, and the line after it whole,
// while the step's process never holds as much as the line.
TEST(StepOutputLine, AnOverlongLineIsCutAndTheStepsMemoryStaysFlat) {
  tv::testing::WslMachine box;
  box.distributions({"Ubuntu"});
  box.prepend_path(fs::path(TV_TESTS_DIR) / "doubles" / "streaming-wsl");
  const fs::path script = box.root / "long-line.sh";
  write_text(script, "head -c 67108864 /dev/zero | tr '\\0' x; echo; echo next\n");
  const fs::path file = box.root / "events.jsonl";
  const auto r = tv::testing::invoke_measured(box.root, "run_setup_step", R"({"stepId":"cuda_toolkit"})",
                                              {"--events", file.string(), "--step-script", script.string()});
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_LT(r.peak_kib, 64 * 1024);

  std::vector<std::string> lines;
  std::istringstream events(read_text(file));
  for (std::string line; std::getline(events, line);) {
    const Json e = Json::parse(line);
    if (e["event"] == "setup-step-output") lines.push_back(e["payload"]["line"]);
  }
  const std::string cut = std::string(tv::platform::kMaxStreamedLine, 'x') + std::string(tv::platform::kCutLineMarker);
  EXPECT_EQ(lines, (std::vector<std::string>{cut, "next"}));
}

}  // namespace
