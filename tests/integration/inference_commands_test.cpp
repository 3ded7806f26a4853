// The backend control, probe and chat commands through the command table:
// against the loopback doubles (chat server, ComfyUI, a stand-in service),
// and, for the launch, through the stand-in wsl.exe with the real launch
// script and the real orchestrator service.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/app_config.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/llm.hpp"
#include "core/util/http.hpp"
#include "core/util/timeouts.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/process.hpp"
#include "support/deep_json.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using shell::Json;
using testing::eventually;
using testing::FakeServer;
using testing::json_lines;
using testing::read_text;
using testing::Received;
using testing::write_text;
namespace fs = std::filesystem;

// The text send_chat_message answers when nothing listens on the chat port; the ChatStreams cases
// marked "*" check that the error is something else, namely the HTTP client's own reason.
constexpr const char* kFailedToSend = "Failed to send streaming chat request";

// A process that is gone or only waits to be reaped.
bool ended(pid_t pid) {
  // An empty read is taken as the process being gone. The state letter sits two bytes after the
  // last ')', because the command name in parentheses may itself hold spaces or ')'. For example,
  // in "42 (a) b) Z 1", rfind finds the second ')', and stat[close + 2] is 'Z', a zombie.
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  // The size check keeps a read cut short before the state letter from indexing past the end; such
  // a read counts as not ended.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Each test gets a WSL machine double with one distribution, its own free ports for the three
// services, a models folder under the machine's root, and a fresh command harness.
class InferenceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m.distributions({"Ubuntu"});
    home = m.user_home("Ubuntu");
    orch = home / ".tolvanger" / "orchestrator";
    fakes = m.root / "fakes";
    fs::create_directories(fakes);
    // The table's commands are registered without this object, so they see a change to config only
    // after save() writes it; every helper that changes a port saves again.
    config = AppConfig::default_config();
    // A separate free port per service means a probe of one service never reaches another
    // service's double.
    config.orchestrator_port = testing::free_port();
    config.llm_server_port = testing::free_port();
    config.comfyui_port = testing::free_port();
    config.models_dir = m.root / "models";
    save();
    // Empty limits give the default bounds; tests that need short waits rebuild the harness with
    // scaled ones.
    use_limits({});
  }
  void TearDown() override {
    // Ends a service that start_orchestrator launched, found through the pid file the launch
    // leaves in the service folder.
    testing::end_service(orch / "orchestrator.pid", (orch / "orchestrator.py").string());
    // A real service left by a failed test: its shutdown ends its model servers.
    if (auto pid = listener(config.orchestrator_port)) ::kill(*pid, SIGTERM);
  }

  // Asks lsof for the pid listening on the TCP port. It returns nullopt when lsof cannot run,
  // exits non-zero or prints nothing. With several listeners, stoi stops at the first newline, so
  // only the first pid comes back.
  static std::optional<pid_t> listener(std::uint16_t port) {
    auto r = platform::run(platform::Command{"lsof", {"-t", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"}});
    if (!r || r->exit_code != 0 || r->out.empty()) return std::nullopt;
    return std::stoi(r->out);
  }

  // A failed ASSERT_TRUE here returns only from save() itself, not from the calling test.
  void save() { ASSERT_TRUE(config.save()); }
  // The commands anew, in a harness of their own, their waits bounded by `limits`.
  void use_limits(const timeouts::Limits& limits) {
    // Replacing the harness drops the old table, host record and loop, so later calls run against
    // the new limits with nothing carried over.
    h = std::make_unique<testing::ShellHarness>();
    register_inference_commands(h->table, limits);
  }

  // The host record is cleared first, so chat_events and h->host.received hold only what this one
  // command produced. With a page given, its events go to that page; see
  // ChatPiecesGoToTheAskingPageAloneAndEndWhenItGoes.
  shell::Reply call(const std::string& command, Json args = Json::object(),
                    std::optional<std::weak_ptr<shell::Page>> page = std::nullopt) {
    h->host.received.clear();
    return h->call(command, std::move(args), "main", std::move(page));
  }
  // Only the chat-stream events from the host record, in arrival order; replies and any other
  // events are skipped.
  std::vector<Json> chat_events() const {
    std::vector<Json> out;
    for (const auto& r : h->host.received)
      if (r.kind == Received::event && r.name == "chat-stream") out.push_back(r.payload);
    return out;
  }

  // The stand-in service on loopback, its files in fakes/.
  void stand_in_service() {
    // With port 0 the double binds a port of its own choosing, read back through port() and saved.
    // The tests steer it by writing files into fakes/, and it logs each request to
    // fakes/requests.jsonl.
    service = std::make_unique<FakeServer>("fake_orchestrator.py", std::vector<std::string>{"--port", "0"}, fakes);
    config.orchestrator_port = service->port();
    save();
  }
  // One JSON value per request the service double logged. Tests compare the count before and after
  // a call to tell whether a command reached the service.
  std::vector<Json> service_requests() const { return json_lines(fakes / "requests.jsonl"); }

  // The chat server double on the configured port, answering `scenario`.
  void chat_server(const Json& scenario) {
    // The scenario reaches the double as a file; the double logs every request it is sent to
    // chat.jsonl, which chat_requests reads.
    write_text(fakes / "chat-scenario.json", scenario.dump());
    chat = std::make_unique<FakeServer>("fake_chat_server.py",
                                        std::vector<std::string>{"--scenario", (fakes / "chat-scenario.json").string(),
                                                                 "--log", (fakes / "chat.jsonl").string()},
                                        fakes);
    // The double's port replaces the free one from SetUp; the save makes the chat commands use it.
    config.llm_server_port = chat->port();
    save();
  }
  std::vector<Json> chat_requests() const { return json_lines(fakes / "chat.jsonl"); }

  // The distribution's service folder with a virtual environment that is
  // Debian's python3, and `service` as its orchestrator.py.
  void install_service(const fs::path& service_text) {
    // The launch finds python3 at venv/bin inside the service folder; here that is a link to the
    // system interpreter. Both create_symlink and copy_file throw if their target exists, so this
    // runs once per test.
    fs::create_directories(orch / "venv" / "bin");
    fs::create_symlink("/usr/bin/python3", orch / "venv" / "bin" / "python3");
    fs::copy_file(service_text, orch / "orchestrator.py");
  }

  // The machine double records each wsl.exe invocation in calls() and holds every file of the test
  // under root.
  testing::WslMachine m;
  fs::path home, orch, fakes;
  AppConfig config;
  std::unique_ptr<testing::ShellHarness> h;
  // Resetting chat is how ChatArgumentErrorsAndAnAbsentServerSendNothing leaves the chat port
  // without a server.
  std::unique_ptr<FakeServer> service, chat;
};

// ---------------------------------------------------------------------------
// Probes.

struct ProbeCase {
  const char* name;
  const char* command;
  const char* mode;  // the double's behaviour; "refused": nothing listens
  // The plain boolean the probe command is expected to answer.
  bool up;
};

class Probes : public InferenceCommands, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probes, AnswerWhetherTheServerSaidSuccessInTime) {
  const auto& c = GetParam();
  std::unique_ptr<FakeServer> comfy;
  // In "refused" cases no double starts, so the port picked in SetUp has no listener at all.
  if (std::string(c.mode) != "refused") {
    if (std::string(c.command) == "check_llm_health") {
      // The chat double's health answer is a status code (stoi turns "200" into 200) or the word
      // "hang"; the ComfyUI double takes the mode text as given.
      const Json health = std::string(c.mode) == "hang" ? Json("hang") : Json(std::stoi(c.mode));
      chat_server(Json{{"health", health}});
    } else {
      comfy = std::make_unique<FakeServer>("fake_comfyui.py", std::vector<std::string>{"--mode", c.mode}, fakes);
      config.comfyui_port = comfy->port();
      save();
    }
  }
  const auto began = std::chrono::steady_clock::now();
  auto r = call(c.command);
  // A refused, failing or hanging server still gives an ok reply; the probe reports it through the
  // value false, never as a command error.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json(c.up));
  // A server that never answers costs the probe's bound of 3 s (and the
  // configuration load, slow on a busy machine), never the server's hour.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(90));
}

INSTANTIATE_TEST_SUITE_P(Cases, Probes,
                         ::testing::Values(ProbeCase{"ChatUp", "check_llm_health", "200", true},
                                           ProbeCase{"ChatLoading", "check_llm_health", "503", false},
                                           ProbeCase{"ChatRefused", "check_llm_health", "refused", false},
                                           ProbeCase{"ChatHangs", "check_llm_health", "hang", false},
                                           ProbeCase{"ComfyUp", "check_comfyui_health", "ok", true},
                                           ProbeCase{"ComfyError", "check_comfyui_health", "error", false},
                                           ProbeCase{"ComfyRefused", "check_comfyui_health", "refused", false},
                                           ProbeCase{"ComfyHangs", "check_comfyui_health", "hang", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests to the service.

TEST_F(InferenceCommands, ContextSizeIsReadBeforeAnyRequest) {
  // The cases run in order against one service double whose request log only grows, so each case
  // measures its own requests from the count taken before it.
  stand_in_service();
  struct Case {
    Json args;
    std::optional<int> sent;  // none: refused
  };
  // An absent or null contextSize becomes 4096. A fractional, negative or text contextSize, or a
  // missing modelPath, is refused during argument checking, before any request is made.
  const std::vector<Case> cases = {
      {Json{{"modelPath", "/m/a.gguf"}}, 4096},
      {Json{{"modelPath", "/m/a.gguf"}, {"contextSize", nullptr}}, 4096},
      {Json{{"modelPath", "/m/a.gguf"}, {"contextSize", 8192}}, 8192},
      {Json{{"modelPath", "/m/a.gguf"}, {"contextSize", 4096.5}}, std::nullopt},
      {Json{{"modelPath", "/m/a.gguf"}, {"contextSize", -1}}, std::nullopt},
      {Json{{"modelPath", "/m/a.gguf"}, {"contextSize", "x"}}, std::nullopt},
      {Json{{"contextSize", 4096}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto before = service_requests().size();
    auto r = call("start_llm_server", c.args);
    const auto requests = service_requests();
    if (!c.sent) {
      ASSERT_FALSE(r.ok) << c.args.dump();
      // rfind with position 0 is a prefix test; it is 0 only when the error starts with that text.
      EXPECT_EQ(r.error.rfind("invalid args `", 0), 0u) << r.error;
      EXPECT_NE(r.error.find("for command `start_llm_server`"), std::string::npos) << r.error;
      EXPECT_EQ(requests.size(), before) << c.args.dump();
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json("started"));
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()["path"], "/start/llm");
    // The chat server's key of this start is the one kept for the chat.
    const auto key = inference::load_chat_key();
    ASSERT_TRUE(key);
    // Each start keeps a new key on the desktop side; the test only checks its length of 64
    // characters and that it is the one sent.
    EXPECT_EQ(key->size(), 64u);
    // The body is compared as exact text, so its key order and the fixed gpu_layers of -1 are part
    // of what the command must send.
    EXPECT_EQ(
        requests.back()["body"].get<std::string>(),
        fmt::format(R"({{"model_path":"/m/a.gguf","context_size":{},"gpu_layers":-1,"api_key":"{}"}})", *c.sent, *key));
  }
}

TEST_F(InferenceCommands, StopsNameTheirBackendAndFailWhenTheServiceTakesTooLong) {
  // Each stop names its backend in the path, and the two requests arrive in the order the commands
  // ran.
  stand_in_service();
  ASSERT_TRUE(call("stop_llm_server").ok);
  ASSERT_TRUE(call("stop_comfyui").ok);
  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/stop/llm");
  EXPECT_EQ(requests[1]["path"], "/stop/comfyui");

  // The service answers after 3 s; the stop's 10 s bound is scaled to 0.5 s.
  write_text(fakes / "stop-delay", "3");
  // use_limits builds a new harness, so only calls made after it see the scaled bounds.
  use_limits(timeouts::Limits{}.scaled(0.05));
  auto r = call("stop_llm_server");
  ASSERT_FALSE(r.ok);
  // The fixed text carries no reason, unlike the start_comfyui error in the next test.
  EXPECT_EQ(r.error, "Failed to stop backend");
}

TEST_F(InferenceCommands, UnreachableOrStrayServiceAnswersTheFixedTexts) {
  // No double is started, so orchestrator_port is the free port from SetUp with nothing listening
  // on it.
  auto status = call("get_orchestrator_status");
  EXPECT_EQ(status.error, "Failed to reach orchestrator");
  auto start = call("start_llm_server", Json{{"modelPath", "/m/a.gguf"}});
  EXPECT_EQ(start.error, "Failed to start LLM server");
  EXPECT_EQ(call("stop_comfyui").error, "Failed to stop backend");
  auto comfy = call("start_comfyui");
  // Only start_comfyui appends the failure reason after a colon; the size comparison checks that
  // some reason follows.
  EXPECT_EQ(comfy.error.rfind("Failed to reach orchestrator: ", 0), 0u) << comfy.error;
  EXPECT_GT(comfy.error.size(), std::string("Failed to reach orchestrator: ").size());

  // The stand-in knows no "/status": its error reply does not parse.
  stand_in_service();
  EXPECT_EQ(call("get_orchestrator_status").error, "Failed to parse orchestrator status");
}

// A service whose answers run past any sane size: each is read no further
// than its cap, and the command says why it stopped.
TEST_F(InferenceCommands, AnswersTooLargeToReadEndTheCommandWithTheirText) {
  stand_in_service();
  // The double answers /status with the contents of this file.
  write_text(fakes / "status", R"({"healthy":true,"backends":[]})");
  // The number is a byte count: 2 << 20 is 2,097,152 bytes, twice the 1 MiB cap named in the
  // expected errors. Later the same file is set to 1000 bytes, which stays under the cap.
  write_text(fakes / "oversized", std::to_string(2 << 20));
  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: the command succeeds
  };
  // Each command puts its own prefix before the cap's reason, except stop_llm_server, which
  // succeeds.
  for (const auto& c : {
           Case{"get_orchestrator_status", Json::object(),
                "Failed to parse orchestrator status: the answer is larger than 1 MiB"},
           Case{"start_llm_server", Json{{"modelPath", "/m/a.gguf"}},
                "Failed to parse start LLM response: the answer is larger than 1 MiB"},
           Case{"start_comfyui", Json::object(), "Failed to reach orchestrator: the answer is larger than 1 MiB"},
           // Its answer is not looked at: any answer is a stop.
           Case{"stop_llm_server", Json::object(), ""},
       }) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.error.empty()) << c.command << ": " << r.error;
    EXPECT_EQ(r.error, c.error) << c.command;
  }
  // The same answer within the cap is read as usual.
  write_text(fakes / "oversized", std::to_string(1000));
  auto status = call("get_orchestrator_status");
  ASSERT_TRUE(status.ok) << status.error;
  // At 1000 bytes the answer parses, and backends comes back as the empty array from the status
  // file.
  EXPECT_EQ(status.value["backends"], Json::array());
}

TEST_F(InferenceCommands, ComfyStartAnswersTheStatusOrWhyItFailed) {
  stand_in_service();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expected;
  };
  // A string status is returned as the value, and a missing or non-string status becomes
  // "unknown". On an error status, a string detail is quoted as given, a detail of any other type
  // is quoted as its JSON text, and an empty body names only the HTTP code.
  const std::vector<Case> cases = {
      {200, R"({"status":"started","pid":5,"port":9472})", true, "started"},
      {200, R"({"status":"already_running"})", true, "already_running"},
      {200, R"({"pid":5})", true, "unknown"},
      {200, R"({"status":5})", true, "unknown"},
      {500, R"({"detail":"ComfyUI not found at /h/.tolvanger/ComfyUI. Run the bootstrap script first."})", false,
       "ComfyUI failed to start: ComfyUI not found at /h/.tolvanger/ComfyUI. Run the bootstrap script first."},
      {422, R"({"detail":[{"loc":["body"],"msg":"field required"}]})", false,
       R"(ComfyUI failed to start: [{"loc":["body"],"msg":"field required"}])"},
      {502, "", false, "ComfyUI failed to start: the orchestrator answered HTTP 502"},
  };
  for (const auto& c : cases) {
    // The service double's answer to the next /start/comfyui request: its HTTP status and raw
    // body.
    write_text(fakes / "comfyui-reply", Json{{"status", c.status}, {"body", c.body}}.dump());
    auto r = call("start_comfyui");
    if (c.ok) {
      ASSERT_TRUE(r.ok) << c.body << ": " << r.error;
      EXPECT_EQ(r.value, Json(c.expected));
    } else {
      EXPECT_EQ(r.error, c.expected) << c.body;
    }
  }
  // A success that is no JSON: the decoder's own text, no prefix of ours.
  write_text(fakes / "comfyui-reply", Json{{"status", 200}, {"body", "started"}}.dump());
  auto r = call("start_comfyui");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("ComfyUI"), std::string::npos) << r.error;
  // The error is the JSON parser's message, which names the position it failed at.
  EXPECT_NE(r.error.find("line 1 column"), std::string::npos) << r.error;

  const auto requests = service_requests();
  ASSERT_FALSE(requests.empty());
  // The start body carries only models_dir, taken from the saved configuration.
  const Json sent = {{"models_dir", config.models_dir.string()}};
  EXPECT_EQ(requests.back()["body"], sent.dump());
}

// ---------------------------------------------------------------------------
// Launching the service.

TEST_F(InferenceCommands, StartWaitsUntilTheServiceAnswersHealthy) {
  // The service double runs from the service folder and reads health-after from there; with 3 it
  // reports itself unhealthy at first, so the start has to probe more than once.
  install_service(fs::path(TV_TESTS_DIR) / "doubles" / "fake_orchestrator.py");
  write_text(orch / "health-after", "3");
  auto r = call("start_orchestrator");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json("Orchestrator started"));
  std::size_t probes = 0;
  // These requests are counted in the service's own log inside the service folder, not in fakes/.
  for (const auto& q : json_lines(orch / "requests.jsonl")) probes += q["path"] == "/health";
  EXPECT_GT(probes, 1u);  // it kept probing while the service said 503
}

TEST_F(InferenceCommands, StartGivesUpAfterThirtySecondsOfNoHealth) {
  install_service(fs::path(TV_TESTS_DIR) / "doubles" / "fake_orchestrator.py");
  write_text(orch / "health-after", "never");
  // With scale 0.02 the 30 s health wait becomes 0.6 s, but the error still names the unscaled
  // 30s.
  use_limits(timeouts::Limits{}.scaled(0.02));
  auto r = call("start_orchestrator");
  EXPECT_EQ(r.error, "Orchestrator failed to start within 30s");
}

// Both threads call inference::start_orchestrator directly with the fixture's config and default
// limits. The service turns healthy only after 2, so the second call starts while the first launch
// is still waiting.
TEST_F(InferenceCommands, TwoStartsAtOnceRunOneLaunchAndShareItsOutcome) {
  install_service(fs::path(TV_TESTS_DIR) / "doubles" / "fake_orchestrator.py");
  write_text(orch / "health-after", "2");
  Result<std::string> first, second;
  std::thread a([&] { first = inference::start_orchestrator(config, {}); });
  std::thread b([&] { second = inference::start_orchestrator(config, {}); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, "Orchestrator started");
  EXPECT_EQ(*second, "Orchestrator started");
  std::size_t launches = 0;
  // A launch is recognised in the recorded wsl.exe argument lists as one with five arguments and
  // "bash" at index 3.
  for (const auto& argv : m.calls()) launches += argv.size() == 5 && argv[3] == "bash";
  EXPECT_EQ(launches, 1u);
}

TEST_F(InferenceCommands, RealServiceStartsTheChatServerAndEndsItOnSigterm) {
  install_service(fs::path(TV_SOURCE_DIR) / "resources" / "orchestrator.py");
  // The chat server double stands in for llama-server.
  testing::write_executable(
      home / ".tolvanger" / "llama.cpp" / "build" / "bin" / "llama-server",
      fmt::format("#!/bin/sh\nexec /usr/bin/python3 {}/doubles/fake_chat_server.py --log {} \"$@\"\n", TV_TESTS_DIR,
                  (fakes / "chat.jsonl").string()));
  // Only the file's presence and name matter here; the service reports the file name as
  // loaded_model.
  const fs::path model = m.root / "model.gguf";
  write_text(model, "weights");

  auto started = call("start_orchestrator");
  ASSERT_TRUE(started.ok) << started.error << "\n" << read_text(orch / "orchestrator.log");
  auto status = call("get_orchestrator_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["healthy"], true);
  // Before any start the llm backend is reported as stopped, with a null pid and model and the
  // port from the configuration.
  EXPECT_EQ(status.value["backends"][0],
            Json::parse(fmt::format(R"({{"name":"llm","running":false,"pid":null,"port":{},"loaded_model":null}})",
                                    config.llm_server_port)));

  auto llm = call("start_llm_server", Json{{"modelPath", model.string()}, {"contextSize", 2048}});
  ASSERT_TRUE(llm.ok) << llm.error << "\n" << read_text(orch / "orchestrator.log");
  EXPECT_EQ(llm.value, Json("started"));
  // The start answers before the server is ready, so health is polled until it turns true.
  ASSERT_TRUE(eventually([&] { return call("check_llm_health").value == Json(true); }));
  // A second start, with no contextSize, finds the server running and answers already_running.
  EXPECT_EQ(call("start_llm_server", Json{{"modelPath", model.string()}}).value, Json("already_running"));

  auto sent = call("send_chat_message",
                   Json{{"params", Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(chat_events(),
            (std::vector<Json>{Json{{"delta", "Hel"}, {"done", false}}, Json{{"delta", "lo"}, {"done", false}},
                               Json{{"delta", ""}, {"done", true}}}));

  status = call("get_orchestrator_status");
  ASSERT_TRUE(status.ok) << status.error;
  const auto& backend = status.value["backends"][0];
  EXPECT_EQ(backend["running"], true);
  EXPECT_EQ(backend["loaded_model"], "model.gguf");  // the service names the file
  // Kept for the later checks of the chat server's command line and of its end.
  const pid_t chat_pid = backend["pid"].get<pid_t>();

  // The chat server asks every client but the health probe for the key of
  // this start, which only the desktop side holds: a web page's request on
  // localhost carries none. The key is in neither the server's command line
  // nor the service's log.
  const auto key = inference::load_chat_key();
  ASSERT_TRUE(key);
  const std::string base = fmt::format("http://127.0.0.1:{}", config.llm_server_port);
  const http::Client client;
  // Without the key these endpoints answer 401.
  for (const char* path : {"/slots", "/props"}) {
    auto bare = client.fetch({.url = base + path, .timeout = std::chrono::seconds(5), .max_bytes = 1 << 20});
    ASSERT_TRUE(bare) << bare.error().detail;
    EXPECT_EQ(bare->status, 401) << path;
  }
  // A POST with the text/plain content type and no key also gets 401.
  auto bare = client.fetch({.method = "POST",
                            .url = base + "/v1/chat/completions",
                            .headers = {{"Content-Type", "text/plain"}},
                            .body = R"({"messages":[]})",
                            .timeout = std::chrono::seconds(5),
                            .max_bytes = 1 << 20});
  ASSERT_TRUE(bare) << bare.error().detail;
  EXPECT_EQ(bare->status, 401);
  // /proc/<pid>/cmdline holds the arguments of the chat server's process; the key must not appear
  // among them.
  EXPECT_EQ(read_text(fs::path("/proc") / std::to_string(chat_pid) / "cmdline").find(*key), std::string::npos);
  EXPECT_EQ(read_text(orch / "orchestrator.log").find(*key), std::string::npos);

  // ComfyUI is not installed in this home: the service's reason comes back.
  auto comfy = call("start_comfyui");
  EXPECT_EQ(comfy.error.rfind("ComfyUI failed to start: ComfyUI not found at ", 0), 0u) << comfy.error;

  // The real service's pid is found through its listening port, then SIGTERM is sent to it.
  const auto service_pid = listener(config.orchestrator_port);
  ASSERT_TRUE(service_pid);
  ASSERT_EQ(::kill(*service_pid, SIGTERM), 0);
  // ended also accepts a zombie, so neither process needs to have been reaped.
  EXPECT_TRUE(eventually([&] { return ended(*service_pid); }));
  EXPECT_TRUE(eventually([&] { return ended(chat_pid); }));
  // With the chat server gone, the probe answers false, and the reply is still ok.
  EXPECT_EQ(call("check_llm_health").value, Json(false));
}

// ---------------------------------------------------------------------------
// Streamed chat.

Json hi_params() {
  // The system prompt is only blanks, yet it is still sent as a system message ahead of the
  // user's, as the body checked below shows.
  return Json{{"params", Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                              {"system_prompt", "  "},
                              {"temperature", 0.7},
                              {"max_tokens", 2048}}}};
}

TEST_F(InferenceCommands, ChatPostsTheBodyAndEmitsEveryDeltaBeforeTheReply) {
  chat_server(Json{{"tokens", Json::array({"Hel", "lo", " wor", "ld"})}});
  auto r = call("send_chat_message", hi_params());
  ASSERT_TRUE(r.ok) << r.error;
  // The text arrives only through events; the reply's value is null.
  EXPECT_EQ(r.value, Json(nullptr));

  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  // The body is exact text: an empty model name, the system message first, temperature and
  // max_tokens as given, and stream set to true.
  EXPECT_EQ(requests[0]["body"].get<std::string>(),
            R"({"model":"","messages":[{"role":"system","content":"  "},{"role":"user","content":"hi"}],)"
            R"("temperature":0.7,"max_tokens":2048,"stream":true})");

  // In emission order, and all of them before the reply.
  const auto& received = h->host.received;
  // Six records: four pieces, the closing empty piece with done set, and finally the reply.
  ASSERT_EQ(received.size(), 6u);
  const std::vector<std::string> deltas = {"Hel", "lo", " wor", "ld", ""};
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    EXPECT_EQ(received[k].kind, Received::event);
    EXPECT_EQ(received[k].name, "chat-stream");
    EXPECT_EQ(received[k].payload, (Json{{"delta", deltas[k]}, {"done", k + 1 == deltas.size()}}));
  }
  EXPECT_EQ(received.back().kind, Received::reply);
}

TEST_F(InferenceCommands, ChatArgumentErrorsAndAnAbsentServerSendNothing) {
  auto p = hi_params();
  // A fractional max_tokens fails argument checking for `params`, before any request and before
  // any event.
  p["params"]["max_tokens"] = 2048.5;
  chat_server(Json::object());
  auto bad = call("send_chat_message", p);
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args `params` for command `send_chat_message`: ", 0), 0u) << bad.error;
  EXPECT_TRUE(chat_requests().empty());
  EXPECT_TRUE(chat_events().empty());

  // With the chat double gone nothing listens on the chat port, so no request can be sent and no
  // event is emitted.
  chat.reset();
  auto absent = call("send_chat_message", hi_params());
  EXPECT_EQ(absent.error, kFailedToSend);
  EXPECT_TRUE(chat_events().empty());
}

// A page of the window that goes away once it has had `pieces` events (its
// owner drops it on the main thread, as a reload does).
class LeavingPage : public shell::Page {
 public:
  // The page keeps pointers to the loop and to the shared_ptr that owns it; both must outlive the
  // page.
  LeavingPage(shell::QueueLoop& loop, std::shared_ptr<shell::Page>& owner, std::size_t pieces)
      : loop_(&loop), owner_(&owner), pieces_(pieces) {}
  // It must be set before the first event is delivered; deliver writes through it unchecked.
  std::vector<std::string>* seen = nullptr;  // outlives the page

 protected:
  void deliver(shell::Frame kind, std::string text) override {
    // The reply and any other non-event frames are ignored; only piece texts are recorded.
    if (kind != shell::Frame::event) return;
    seen->push_back(shell::Json::parse(text)["payload"]["delta"].get<std::string>());
    // The owner is reset through a posted task rather than here, so the page is not destroyed
    // while its own deliver is still running, and the drop happens on the loop's thread.
    if (seen->size() == pieces_) loop_->post([owner = owner_] { owner->reset(); });
  }

 private:
  shell::QueueLoop* loop_;
  std::shared_ptr<shell::Page>* owner_;
  std::size_t pieces_;
};

TEST_F(InferenceCommands, ChatPiecesGoToTheAskingPageAloneAndEndWhenItGoes) {
  // Pieces are sent one per line at a pace, so the page is gone before the stream ends.
  chat_server(Json{{"tokens", Json::array({"A", "B", "C", "D", "E", "F"})}, {"each_line", true}, {"pace", 0.05}});
  std::vector<std::string> seen;
  std::shared_ptr<shell::Page> page;
  auto leaving = std::make_shared<LeavingPage>(h->loop, page, 2);
  leaving->seen = &seen;
  page = leaving;
  // After this the owner holds the only reference, so the posted reset destroys the page.
  leaving.reset();

  // The command is given the page as a weak_ptr; it holds no ownership that would keep the page
  // alive.
  auto r = call("send_chat_message", hi_params(), page);
  // When the asking page is gone, the command ends with kChatStopped instead of reading the rest
  // of the reply.
  EXPECT_EQ(r.error, inference::kChatStopped);
  // The page had what came before it went, and nothing reached the others.
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(chat_events().empty());

  // From a page that stays, the whole reply reaches it.
  std::vector<std::string> all;
  // With a threshold of 100, above the seven events this reply has, this page never leaves.
  auto staying = std::make_shared<LeavingPage>(h->loop, page, 100);
  staying->seen = &all;
  page = staying;
  r = call("send_chat_message", hi_params(), page);
  EXPECT_TRUE(r.ok) << r.error;
  // The last entry is the closing empty piece.
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", ""}));
  EXPECT_TRUE(chat_events().empty());
}

// A page whose script is busy: it is handed batches but takes none (keeps
// their receipts) until it thaws; it keeps every piece it was handed.
class FrozenPage : public shell::Page {
 public:
  // Every payload handed to the page is recorded here, whether or not it is frozen.
  std::vector<Json> pieces;
  std::vector<shell::Receipt> held;
  void thaw() {
    frozen_ = false;
    // Dropping the held receipts, and keeping no later ones, is what the test below relies on to
    // let delivery resume.
    held.clear();
  }

 protected:
  // Single frames are ignored; this page takes its pieces in batches through deliver_events.
  void deliver(shell::Frame, std::string) override {}
  void deliver_events(std::vector<std::string> events, shell::Receipt receipt) override {
    for (const auto& e : events) pieces.push_back(Json::parse(e)["payload"]);
    if (frozen_) held.push_back(std::move(receipt));
  }

 private:
  bool frozen_ = true;
};

TEST_F(InferenceCommands, AReplyToAFrozenPageWaitsForItWithTheQueueBoundedAndThenArrivesWhole) {
  constexpr int kPieces = 60'000;  // far more than the queue holds
  Json tokens = Json::array();
  // The pieces are "0 ", "1 ", and so on up to "59999 ".
  for (int i = 0; i < kPieces; ++i) tokens.push_back(fmt::format("{} ", i));
  chat_server(Json{{"tokens", tokens}});
  auto page = std::make_shared<FrozenPage>();
  // start returns at once; answer has a value only when the command has replied.
  auto answer = h->start("send_chat_message", hi_params(), "main", page);

  // The page has its fill: the stream waits on it rather than reading on
  // into a queue that grows with the reply.
  const shell::OutboxLimits limits;
  const auto& app = h->framework.app();
  // The wait ends once a stream is waiting and max_in_flight batches are held unacknowledged, or
  // when the answer arrives early, which the next check reports as a failure.
  ASSERT_TRUE(testing::run_polling(h->loop, [&] {
    return (app.backlog().waiting > 0 && page->held.size() == limits.max_in_flight) || answer->has_value();
  }));
  EXPECT_FALSE(answer->has_value()) << "the whole reply was read while the page took nothing";
  const auto behind = app.backlog();
  EXPECT_EQ(behind.waiting, 1u);
  // The event for "60000 " is at least as long as any piece sent, so the queue may go past its
  // byte cap by at most one event.
  const auto longest =
      shell::wire::encode_event("chat-stream", Json{{"delta", fmt::format("{} ", kPieces)}, {"done", false}});
  EXPECT_LE(behind.queued_bytes, limits.max_queued_bytes + longest.size());

  page->thaw();
  ASSERT_TRUE(testing::run_polling(h->loop, [&] { return answer->has_value(); }));
  EXPECT_TRUE((*answer)->ok) << (*answer)->error;
  // 60,001 pieces: every token, plus the closing empty one.
  ASSERT_EQ(page->pieces.size(), kPieces + 1u);
  for (int i = 0; i < kPieces; ++i)
    ASSERT_EQ(page->pieces[i], (Json{{"delta", fmt::format("{} ", i)}, {"done", false}})) << i;
  EXPECT_EQ(page->pieces.back(), (Json{{"delta", ""}, {"done", true}}));
  EXPECT_TRUE(chat_events().empty());
}

// One server-sent event in the shape of a chat completion chunk. content_json is spliced in as raw
// JSON, and the event ends in a blank line.
std::string line(const std::string& content_json) {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
         content_json +
         R"(},"finish_reason":null}]})"
         "\n\n";
}
// An opening chunk with a role and null content; it yields no piece.
const std::string kRole = R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})"
                          "\n\n";

struct StreamCase {
  const char* name;
  std::string body;
  Json controls;  // besides the body
  std::vector<std::string> deltas;
  bool done;
  std::string error;  // empty: success; "*": the HTTP client's own text
  // The factor applied to the default limits for this case.
  double scale = 1;
};

class ChatStreams : public InferenceCommands, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ChatStreams, EndAsTheServerEnded) {
  const auto& c = GetParam();
  Json scenario = c.controls;
  // Cases with an empty body are driven by their controls alone, such as an error status.
  if (!c.body.empty()) scenario["body"] = c.body;
  // Offsets given as texts are cut just before the first byte of that text.
  if (scenario.contains("splits")) {
    Json offsets = Json::array();
    for (const auto& at : scenario["splits"])
      offsets.push_back(at.is_string() ? Json(c.body.find(at.get<std::string>())) : at);
    scenario["splits"] = offsets;
  }
  // cut_at and stall_at get the same conversion; a numeric 0 cuts right after the answer's head.
  for (const char* key : {"cut_at", "stall_at"})
    if (scenario.contains(key) && scenario[key].is_string())
      scenario[key] = c.body.find(scenario[key].get<std::string>());
  chat_server(scenario);
  use_limits(timeouts::Limits{}.scaled(c.scale));

  auto r = call("send_chat_message", hi_params());
  std::vector<Json> expected;
  for (const auto& d : c.deltas) expected.push_back(Json{{"delta", d}, {"done", false}});
  // The closing piece appears only when the stream ended normally, with or without [DONE].
  if (c.done) expected.push_back(Json{{"delta", ""}, {"done", true}});
  EXPECT_EQ(chat_events(), expected);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok) << r.error;
  } else if (c.error == "*") {
    ASSERT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_NE(r.error, kFailedToSend);
  } else {
    EXPECT_EQ(r.error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStreams,
    ::testing::Values(
        StreamCase{"SplitInsideALineAndACharacter",
                   kRole + line("\"caf\xC3\xA9\"") + line(R"("!")") + "data: [DONE]\n\n",
                   Json{{"splits", Json::array({"af\xC3", "\xA9", "!\""})}},
                   {"caf\xC3\xA9", "!"},
                   true,
                   ""},
        StreamCase{"CrlfAndNoDone",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n: ping\r\n",
                   Json{{"each_line", true}},
                   {"a"},
                   true,
                   ""},
        StreamCase{"ErrorStatus",
                   "",
                   Json{{"status", 500}, {"message", "llama_decode failed"}},
                   {},
                   false,
                   "Chat server error 500: llama_decode failed"},
        StreamCase{"PromptTooLong",
                   "",
                   Json{{"status", 400}, {"message", "the request exceeds the available context size"}},
                   {},
                   false,
                   "Chat server error 400: the request exceeds the available context size"},
        StreamCase{"ErrorInsideTheStream",
                   kRole + line(R"("a")") +
                       R"(data: {"error":{"code":500,"message":"out of memory"}})"
                       "\n\n",
                   Json::object(),
                   {"a"},
                   false,
                   "Chat server error 500: out of memory"},
        StreamCase{"CutMidStream",
                   kRole + line(R"("Hel")") + line(R"("lo")") + "data: [DONE]\n\n",
                   Json{{"cut_at",
                         "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                         "\"delta\":{\"content\":\"lo\""}},
                   {"Hel"},
                   false,
                   "*"},
        // Nothing for longer than the idle bound (300 s, scaled to 1.2 s).
        StreamCase{"StalledServer",
                   kRole + line(R"("Hel")") + line(R"("lo")"),
                   Json{{"stall_at",
                         "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                         "\"delta\":{\"content\":\"lo\""}},
                   {"Hel"},
                   false,
                   "The chat server sent nothing for 300s",
                   0.004},
        // The answer's head came, then the connection closed before its body.
        StreamCase{"CutRightAfterTheHead", kRole + line(R"("Hel")"), Json{{"cut_at", 0}}, {}, false, "*"},
        StreamCase{"TooDeepLineDropped",
                   R"(data: {"choices":[{"delta":{"content":"deep"}}],"pad":)" + testing::deep_object(200'000) +
                       "}\n\n" + line(R"("ok")") + "data: [DONE]\n\n",
                   Json::object(),
                   {"ok"},
                   true,
                   ""},
        StreamCase{"OverlongLine",
                   "data: " + std::string(6 << 20, 'a') + "\n\n" + line(R"("late")") + "data: [DONE]\n\n",
                   Json::object(),
                   {},
                   false,
                   "The chat server sent a line longer than 4 MiB"},
        // 64 MiB of blanks before the server's message: only the first part is read.
        StreamCase{"HugeErrorAnswer",
                   "",
                   Json{{"status", 500}, {"message", "boom"}, {"error_padding", 64 << 20}},
                   {},
                   false,
                   "Chat server error 500"},
        StreamCase{"TooDeepErrorAnswer",
                   "",
                   Json{{"status", 500},
                        {"error_body", R"({"error":{"message":"m","pad":)" + testing::deep_object(200'000) + "}}"}},
                   {},
                   false,
                   "Chat server error 500: " +
                       (R"({"error":{"message":"m","pad":)" + testing::deep_object(200'000)).substr(0, 300) + "…"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv
