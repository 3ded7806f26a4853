// The WSL bridge and the orchestrator launch through the stand-in wsl.exe,
// with a fake virtual environment and the fake orchestrator in the test
// distribution's home.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/http.hpp"
#include "core/util/log.hpp"
#include "core/wsl/bridge.hpp"
#include "support/loopback.hpp"
#include "support/spawn.hpp"
#include "support/wsl_machine.hpp"

namespace tv::wsl {
namespace {

using testing::eventually;
using testing::free_port;
using testing::read_text;
using testing::WslMachine;
namespace fs = std::filesystem;

// The fake orchestrator script. It serves both as the installed orchestrator.py and as a
// separately spawned older service.
const std::string kFake = std::string(TV_TESTS_DIR) + "/doubles/fake_orchestrator.py";

// Runs the program in cwd, where the fake orchestrator writes the files the tests read, such as
// requests.jsonl and connections.jsonl.
pid_t spawn(std::vector<std::string> argv, const fs::path& cwd = {}) {
  return testing::spawn_program(std::move(argv), {.cwd = cwd});
}

// Non-blocking. It is true only on the call that reaps the child, so later calls for the same pid
// no longer report it.
bool exited(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// A failure to connect, or any status other than 200, counts as no answer. The two-second limit
// keeps a silent port from stalling a poll.
bool answers_health(std::uint16_t port) {
  auto r = http::Client().fetch({.url = fmt::format("http://127.0.0.1:{}/health", port),
                                 .timeout = std::chrono::seconds(2),
                                 .max_bytes = 1 << 20});
  return r && r->status == 200;
}

// Captures the log records written while it lives.
class LogCapture {
 public:
  // Records go to an anonymous temporary file, under the default filter.
  LogCapture() : file_(std::tmpfile()) { log::install(log::Settings{log::Filter::defaults(), false, file_}); }
  ~LogCapture() {
    // Logging is pointed back at stdout, with everything filtered out, before the file is closed.
    // That way no record is written to a closed FILE.
    log::install(log::Settings{log::Filter::nothing(), false, stdout});
    std::fclose(file_);
  }
  // Flushes and then rewinds, so each call reads the whole capture from its start.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    // Reads in 4 KiB pieces until fread returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The distribution's home has to exist before the orchestrator folder is made inside it.
    m.distributions({"Ubuntu"});
    home = m.user_home("Ubuntu");
    orch = home / ".tolvanger" / "orchestrator";
    fs::create_directories(orch / "venv" / "bin");
    fs::create_symlink("/usr/bin/python3", orch / "venv" / "bin" / "python3");
    // The fake orchestrator is installed under the real script's name, so the launch runs it.
    fs::copy_file(kFake, orch / "orchestrator.py");
    config = AppConfig::default_config();
    // A free port per test keeps parallel runs apart.
    config.orchestrator_port = free_port();
  }
  // Ends the service recorded in the pid file, matched by its script path.
  void TearDown() override { testing::end_service(orch / "orchestrator.pid", (orch / "orchestrator.py").string()); }

  WslMachine m;
  fs::path home, orch;
  AppConfig config;
};

TEST_F(Launch, StartsTheServiceAndLogsTheScriptsOutput) {
  LogCapture log;
  // Quotes, a command substitution, backticks and a backslash. Any shell expansion would either
  // create "pwned" or alter the argument.
  config.models_dir = m.root / "it's $(touch pwned) `id` \"q\" tab\\t";
  ASSERT_TRUE(WslBridge(config).start_orchestrator());
  EXPECT_TRUE(answers_health(config.orchestrator_port));
  EXPECT_NE(
      log.text().find(fmt::format("Orchestrator launch: Orchestrator started on port {}", config.orchestrator_port)),
      std::string::npos)
      << log.text();
  // The models folder reaches the service literally, as one argument.
  auto argv = nlohmann::json::parse(read_text(orch / "argv.json"));
  // 9471 and 9472 are the default LLM and ComfyUI ports from default_config.
  EXPECT_EQ(argv, nlohmann::json::array({"--port", std::to_string(config.orchestrator_port), "--models-dir",
                                         config.models_dir.string(), "--llm-port", "9471", "--comfyui-port", "9472"}));
  EXPECT_FALSE(fs::exists(orch / "pwned"));
  // The script lies in the application-data folder and ran through wsl.exe.
  auto script = m.app_data() / "orchestrator-launch.sh";
  // The file written holds exactly the text that launch_script() builds.
  EXPECT_EQ(read_text(script), WslBridge(config).launch_script().value());
  // wsl.exe runs bash on the script file, rather than on a command line holding the values.
  EXPECT_EQ(m.calls().back(), (std::vector<std::string>{"-d", "Ubuntu", "--exec", "bash", script.string()}));
}

// The launch script lies in the application-data folder, below the user's
// own folder, whose name may hold a quote (O'Brien) and more.
TEST_F(Launch, StartsFromAnAppDataFolderAShellWouldMisread) {
  // A folder name holding a single quote, double quotes, non-ASCII letters, a command
  // substitution, an ampersand and backticks.
  const auto config_home = m.root / "Users" / "O'Brien \"J\xc3\xb6rg\" $(touch pwned) & `id`";
  // XDG_CONFIG_HOME decides where the application-data folder lies.
  m.set("XDG_CONFIG_HOME", config_home.string());
  ASSERT_TRUE(WslBridge(config).start_orchestrator());
  EXPECT_TRUE(answers_health(config.orchestrator_port));
  const auto script = config_home / "tolvanger" / "orchestrator-launch.sh";
  EXPECT_TRUE(fs::exists(script));
  EXPECT_EQ(m.calls().back(), (std::vector<std::string>{"-d", "Ubuntu", "--exec", "bash", script.string()}));
  // No expansion ran, neither in the test's working directory nor in the distribution's home.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(home / "pwned"));
}

TEST_F(Launch, ControlCharacterInTheModelsFolderIsRefusedBeforeAnythingRuns) {
  // Newline, carriage return, escape and delete are each refused on their own.
  for (const char* odd : {"line\nbreak", "carriage\rreturn", "escape\x1b[2J", "delete\x7f"}) {
    config.models_dir = m.root / odd;
    auto r = WslBridge(config).start_orchestrator();
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().message(), "Failed to write launch script");
    // The second link of the error chain names MODELS_DIR; rfind at position 0 works as a prefix
    // test.
    EXPECT_EQ(r.error().chain().at(1).rfind("The value for MODELS_DIR holds a control character: ", 0), 0u)
        << r.error().full();
  }
  // The refusal comes before wsl.exe is called and before any script is written.
  EXPECT_TRUE(m.calls().empty());
  EXPECT_FALSE(fs::exists(m.app_data() / "orchestrator-launch.sh"));
}

TEST_F(Launch, PlaceholderNamesInTheModelsFolderStayAsTheyAre) {
  // Names that look like the script's own tokens stay literal in the argument, while the LLM port
  // setting still arrives as 9500.
  config.models_dir = m.root / "@LLM_SERVER_PORT@" / "@COMFYUI_PORT@-@MODELS_DIR@";
  config.llm_server_port = 9500;
  ASSERT_TRUE(WslBridge(config).start_orchestrator());
  auto argv = nlohmann::json::parse(read_text(orch / "argv.json"));
  EXPECT_EQ(argv, nlohmann::json::array({"--port", std::to_string(config.orchestrator_port), "--models-dir",
                                         config.models_dir.string(), "--llm-port", "9500", "--comfyui-port", "9472"}));
}

TEST_F(Launch, ServiceThatNeverListensFailsWithItsLog) {
  LogCapture log;
  // Text left by an earlier run, which the error has to quote.
  testing::write_text(orch / "orchestrator.log", "an earlier run's last words\n");
  // Written under another name first: writing python3 directly would follow the symlink to the
  // system interpreter. The symlink is removed and the script renamed in its place.
  testing::write_executable(orch / "venv" / "bin" / "python3.fake", "#!/bin/sh\nexit 3\n");
  fs::remove(orch / "venv" / "bin" / "python3");
  fs::rename(orch / "venv" / "bin" / "python3.fake", orch / "venv" / "bin" / "python3");
  m.shim("Ubuntu", "sleep", "#!/bin/sh\nexit 0\n");  // the ten polls need not take ten seconds
  auto r = WslBridge(config).start_orchestrator();
  ASSERT_FALSE(r);
  // The script's stderr comes first, followed by the orchestrator log's contents.
  EXPECT_EQ(r.error().message(),
            "Orchestrator failed to start: ERROR: Orchestrator did not start\nan earlier run's last words\n");
  // The stderr line is also logged.
  EXPECT_NE(log.text().find("Orchestrator launch stderr: ERROR: Orchestrator did not start"), std::string::npos);
}

TEST_F(Launch, MissingServiceTextIsReported) {
  // The launch script reports the missing file itself, with no help from wsl.exe's side.
  fs::remove(orch / "orchestrator.py");
  auto r = WslBridge(config).start_orchestrator();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Orchestrator failed to start: ERROR: orchestrator.py not found. Run setup again.\n");
}

TEST_F(Launch, OnlyTheListenerIsReplacedAndConnectedClientsSurvive) {
  const auto port = config.orchestrator_port;
  const fs::path old_dir = m.root / "old";
  fs::create_directories(old_dir);
  // An older service already holds the port, running from its own folder so that its files stay
  // apart.
  pid_t old = spawn({"/usr/bin/python3", kFake, "--port", std::to_string(port)}, old_dir);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }));
  // The client connects, tells its own port, and once told to go reports the
  // state of the connection it still holds.
  const fs::path client_dir = m.root / "client";
  fs::create_directories(client_dir);
  // The client writes port.tmp and then renames it, so the test never reads a partly written port
  // number.
  pid_t client = spawn({"/usr/bin/python3", "-c", R"(
import os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
with open("port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename("port.tmp", "port")
while not os.path.exists("go"):
    time.sleep(0.05)
with open("state.tmp", "w") as f:
    f.write(str(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]))
os.rename("state.tmp", "state")
)",
                        std::to_string(port)},
                       client_dir);
  // The launch starts only once the old service has accepted the connection.
  ASSERT_TRUE(eventually([&] {
    auto own = read_text(client_dir / "port");
    // The client's own port must appear in a connection record written by the old service, which
    // proves the connection was accepted.
    return !own.empty() && read_text(old_dir / "connections.jsonl").find(", " + own + "]") != std::string::npos;
  }));

  ASSERT_TRUE(WslBridge(config).start_orchestrator());
  // The launch stopped the old listener.
  EXPECT_TRUE(eventually([&] { return exited(old); }));
  // The client process is still running.
  EXPECT_FALSE(exited(client));
  EXPECT_TRUE(answers_health(port));
  EXPECT_TRUE(fs::exists(orch / "orchestrator.pid"));  // the new service answers, not the old one

  // The client still holds its connection: established, or closing from the
  // stopped service's side (CLOSE_WAIT), never torn down with the client.
  testing::write_text(client_dir / "go", "");
  int status = -1;
  // Waits for the client to report. If it never does, it is killed so that its status can still be
  // collected.
  if (!eventually([&] { return ::waitpid(client, &status, WNOHANG) == client; })) {
    ::kill(client, SIGKILL);
    ::waitpid(client, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto state = read_text(client_dir / "state");
  // Linux numbers tcpi_state, the first byte of TCP_INFO, as 1 for ESTABLISHED and 8 for
  // CLOSE_WAIT.
  EXPECT_TRUE(state == "1" || state == "8") << "TCP state " << state;
}

TEST(WslBridgeExec, ReturnsOutputUntrimmedAndFailuresWithTheirTexts) {
  WslMachine m;
  m.distributions({"Debian"});
  AppConfig c = AppConfig::default_config();
  c.wsl_distro = "Debian";
  WslBridge bridge(c);
  // printf with "%s" emits the spaces and the newline exactly, so the output shows that nothing is
  // trimmed.
  auto ok = bridge.exec({"printf", "%s", " two words \n"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, " two words \n");
  auto bad = bridge.exec({"bash", "-c", "echo out; echo 'it broke' >&2; exit 3"});
  ASSERT_FALSE(bad);
  // The message holds stderr only; the "out" on stdout is dropped.
  EXPECT_EQ(bad.error().message(), "WSL command failed: it broke\n");
  auto silent = bridge.exec({"false"});
  ASSERT_FALSE(silent);
  // A failure with no stderr leaves just the prefix.
  EXPECT_EQ(silent.error().message(), "WSL command failed: ");
  // wsl.exe receives -d, the distribution name, --exec and the command's argv unchanged.
  EXPECT_EQ(m.calls().front(), (std::vector<std::string>{"-d", "Debian", "--exec", "printf", "%s", " two words \n"}));

  // Once wsl.exe cannot start, the error chain holds the system's reason beneath the top message.
  m.without_wsl();
  auto missing = bridge.exec({"true"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to execute wsl.exe");
  EXPECT_GT(missing.error().chain().size(), 1u);
}

// A distribution that cannot run the command: wsl.exe says so itself, in
// UTF-16LE, and the error shows that message as text.
TEST(WslBridgeExec, WslExeOwnMessageIsDecoded) {
  WslMachine m;
  m.distro("Debian", /*answers=*/false);
  AppConfig c = AppConfig::default_config();
  c.wsl_distro = "Debian";
  auto r = WslBridge(c).exec({"true"});
  ASSERT_FALSE(r);
  // Here the "\r\n" line ends stay as wsl.exe sent them, unlike run_wsl_bash, which gives "\n".
  EXPECT_EQ(r.error().message(),
            "WSL command failed: The distribution did not respond.\r\nError code: "
            "Wsl/Service/CreateInstance/E_UNEXPECTED\r\n");
}

// A distribution name with a NUL (a hand-edited config.json) would be cut to
// "Deb" by the system: the command is not started at all, in no distribution.
TEST(WslBridgeExec, DistributionNameWithANulStartsNothing) {
  WslMachine m;
  m.distributions({"Deb", "Debian"});
  AppConfig c = AppConfig::default_config();
  // Seven bytes with a NUL in the middle; as a C string it would end after "Deb".
  c.wsl_distro = std::string("Deb\0ian", 7);
  auto r = WslBridge(c).exec({"true"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to execute wsl.exe");
  EXPECT_EQ(r.error().full(), "Failed to execute wsl.exe: argument 2 holds a NUL character");
  // Neither listed distribution received a call.
  EXPECT_TRUE(m.calls().empty());
}

TEST(WslBridgeUrl, PortThenPathAsGiven) {
  AppConfig c = AppConfig::default_for(std::nullopt, "/d");
  c.orchestrator_port = 1234;
  // The path is appended as given, with no slash inserted, so "x" lands right after the port
  // number.
  EXPECT_EQ(WslBridge(c).orchestrator_url("/status"), "http://localhost:1234/status");
  EXPECT_EQ(WslBridge(c).orchestrator_url("x"), "http://localhost:1234x");
}

TEST(WslBridgeStop, AnyReplyIsSuccessAndNoReplyIsAFailure) {
  WslMachine m;
  const auto port = free_port();
  // The fake answers stop requests with 404 and writes requests.jsonl into m.root.
  pid_t fake = spawn({"/usr/bin/python3", kFake, "--port", std::to_string(port), "--stop-status", "404"}, m.root);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }));
  AppConfig c = AppConfig::default_config();
  c.orchestrator_port = port;
  // Even a 404 reply counts as stopped.
  EXPECT_TRUE(WslBridge(c).stop_backend("llm"));
  auto requests = read_text(m.root / "requests.jsonl");
  EXPECT_NE(requests.find(R"({"method": "POST", "path": "/stop/llm", "body": ""})"), std::string::npos) << requests;
  // The name is one path segment, whatever it holds.
  EXPECT_TRUE(WslBridge(c).stop_backend("../health?x=1"));
  requests = read_text(m.root / "requests.jsonl");
  EXPECT_NE(requests.find(R"({"method": "POST", "path": "/stop/%2E%2E%2Fhealth%3Fx%3D1", "body": ""})"),
            std::string::npos)
      << requests;
  ::kill(fake, SIGTERM);
  ::waitpid(fake, nullptr, 0);

  // With the fake gone, no reply comes, and that is the only failure here.
  auto r = WslBridge(c).stop_backend("comfyui");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to stop backend");
}

// ---------------------------------------------------------------------------

struct StatusCase {
  std::string name;
  std::function<void(WslMachine&)> scenario;
  std::string reply;
  // The wsl.exe argument lists expected, in order.
  std::vector<std::vector<std::string>> calls;
};
class CheckWslStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckWslStatus, RunsTheCallsInOrder) {
  WslMachine m;
  GetParam().scenario(m);
  // The reply is compared as compact JSON text, so key order matters as well.
  EXPECT_EQ(check_wsl_status().to_json().dump(), GetParam().reply);
  EXPECT_EQ(m.calls(), GetParam().calls);
}

// The version query and the verbose listing.
const std::vector<std::string> kVersion{"--version"}, kList{"--list", "--verbose"};
const std::string kVersionText = "\"version\":\"WSL version: 2.1.5.0\"";

// In every success case, --version is called twice before the list. A failing version stops after
// one call, and a wsl.exe that cannot start records no call at all. 64 MiB of version output
// yields a null version while installed stays true.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CheckWslStatus,
    ::testing::Values(
        StatusCase{"VersionFails",
                   [](WslMachine& m) { m.fake_call("version", 1, "Invalid command line option: --version\n"); },
                   R"({"installed":false,"version":null,"distros":[],"gpu_accessible":false})",
                   {kVersion}},
        StatusCase{"CannotStart",
                   [](WslMachine& m) { m.without_wsl(); },
                   R"({"installed":false,"version":null,"distros":[],"gpu_accessible":false})",
                   {}},
        StatusCase{"NoDistributions",
                   [](WslMachine&) {},
                   R"({"installed":true,)" + kVersionText + R"(,"distros":[],"gpu_accessible":false})",
                   {kVersion, kVersion, kList}},
        // A byte-order mark before its first line is no part of the version.
        StatusCase{
            "VersionAfterAByteOrderMark",
            [](WslMachine& m) {
              // A UTF-8 byte-order mark sits before the text, and the whole output is then
              // converted to UTF-16LE.
              m.hook("version",
                     "#!/bin/sh\nprintf '\\357\\273\\277WSL version: 2.1.5.0\\r\\n' | iconv -f UTF-8 -t UTF-16LE\n");
            },
            R"({"installed":true,)" + kVersionText + R"(,"distros":[],"gpu_accessible":false})",
            {kVersion, kVersion, kList}},
        // 64 MiB of version: the output past the cap ends the run, whose
        // version then counts as none, and the reply stays small.
        StatusCase{"VersionOf64MiB",
                   [](WslMachine& m) { m.hook("version", "#!/bin/sh\nyes WSL | head -c 67108864\n"); },
                   R"({"installed":true,"version":null,"distros":[],"gpu_accessible":false})",
                   {kVersion, kVersion, kList}},
        // The message of a failing list is not a list: none of its lines is
        // taken for a distribution, and no GPU check is run in one.
        StatusCase{"FailingListWithAMessageOfManyLines",
                   [](WslMachine& m) {
                     // Exit 1 with a message of several lines; none of those lines becomes a
                     // distribution.
                     m.fake_call("list-verbose", 1,
                                 "Windows Subsystem for Linux has no installed distributions.\n\n"
                                 "Use 'wsl.exe --list --online' to list available distributions\n"
                                 "and 'wsl.exe --install <Distro>' to install.\n");
                   },
                   R"({"installed":true,)" + kVersionText + R"(,"distros":[],"gpu_accessible":false})",
                   {kVersion, kVersion, kList}},
        StatusCase{
            "DefaultDistributionAsked",
            [](WslMachine& m) {
              // The second listed distribution is marked default, so the GPU probe runs there and
              // not in the first.
              m.distributions({"Ubuntu", "Debian"}, "Debian");
              // A stopped distribution is still reported, together with its state.
              m.distro_setting("Ubuntu", "state", "Stopped");
              // The probe exiting 0 makes gpu_accessible true.
              m.shim("Debian", "nvidia-smi", "#!/bin/sh\nexit 0\n");
            },
            R"({"installed":true,)" + kVersionText +
                R"(,"distros":[{"name":"Ubuntu","is_default":false,"state":"Stopped"},{"name":"Debian","is_default":true,"state":"Running"}],"gpu_accessible":true})",
            {kVersion, kVersion, kList, {"-d", "Debian", "--exec", "nvidia-smi"}}},
        StatusCase{
            "NoDefaultMarkAsksTheFirst",
            [](WslMachine& m) {
              // The named default is not in the list, so none is marked and the first listed
              // distribution is asked.
              m.distributions({"kali-linux", "Debian"}, "gone");
              // A probe exiting 9 counts as no GPU.
              m.shim("kali-linux", "nvidia-smi", "#!/bin/sh\nexit 9\n");
            },
            R"({"installed":true,)" + kVersionText +
                R"(,"distros":[{"name":"kali-linux","is_default":false,"state":"Running"},{"name":"Debian","is_default":false,"state":"Running"}],"gpu_accessible":false})",
            {kVersion, kVersion, kList, {"-d", "kali-linux", "--exec", "nvidia-smi"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tv::wsl
