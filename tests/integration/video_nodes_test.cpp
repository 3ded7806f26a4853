// The video extensions: the check and install scripts run through the
// stand-in wsl.exe in a test distribution whose bin/ holds the Linux doubles
// (git makes a source tree with a requirements.txt, pip installs nothing),
// and the restart of ComfyUI goes through the real orchestrator service, which
// starts the fake ComfyUI in place of ComfyUI's main.py.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config/app_config.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/video_nodes.hpp"
#include "core/setup/sources.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/wsl_machine.hpp"

namespace tv::inference {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_executable;
using testing::write_text;
using testing::WslMachine;

// The configured sources, set as variables in SetUp. The concurrent test expects git clone to be
// called with exactly these two repositories.
constexpr const char* kVhsRepository = "https://git.example.test/nodes/ComfyUI-VideoHelperSuite";
constexpr const char* kFiRepository = "https://git.example.test/nodes/ComfyUI-Frame-Interpolation";
// A 40-character commit that the git double accepts only while the scenario lists it in
// GIT_COMMITS. An empty scenario makes the checkout fail.
const std::string kFiCommit = "0123456789abcdef0123456789abcdef01234567";

// The three announcements, in the order an install followed by a restart sends them.
constexpr const char* kInstalling = "Installing video enhancement nodes (one-time setup)...";
constexpr const char* kRestarting = "Restarting ComfyUI to load new nodes...";
constexpr const char* kWaiting = "Waiting for ComfyUI to start...";

// Designated initializers leave every other field of the payload at its default.
VideogenProgressPayload queued(const char* message) { return {.status = "queued", .message = message}; }

// Collects payloads from sinks that may run on two threads at once. The mutex guards both the push
// and the copy that list() hands out.
class Events {
 public:
  // The lambda captures this, so the Events object must outlive every use of the sink it returns.
  VideoEmit sink() {
    return [this](const VideogenProgressPayload& p) {
      const std::lock_guard lock(mutex_);
      list_.push_back(p);
    };
  }
  std::vector<VideogenProgressPayload> list() {
    const std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<VideogenProgressPayload> list_;
};

// Public, so that the case table can arrange a scenario on it.
class VideoNodes : public ::testing::Test {
 public:
  void SetUp() override {
    m.distro("Ubuntu");
    dir = m.distro_dir("Ubuntu");
    home = dir / "home" / "alice";
    comfy = home / ".tolvanger" / "ComfyUI";
    nodes = comfy / "custom_nodes";
    fakes = m.root / "fakes";
    fs::create_directories(fakes);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "scenario");
    // Every file among the Linux doubles is linked, not copied, into the distribution's bin.
    for (const auto& e : fs::directory_iterator(fs::path(TV_TESTS_DIR) / "doubles" / "linux"))
      fs::create_symlink(e.path(), dir / "bin" / e.path().filename());
    // The repositories and the pinned ref reach the install through these variables.
    m.set(std::string(setup::kVideoHelperSuiteRepositoryVar), kVhsRepository);
    m.set(std::string(setup::kFrameInterpolationRepositoryVar), kFiRepository);
    m.set(std::string(setup::kFrameInterpolationRefVar), kFiCommit);
    // The default scenario knows the pinned commit, so a plain install succeeds.
    scenario("GIT_COMMITS=" + kFiCommit + "\n");
    config = AppConfig::default_config();
    // Ports are taken free for each test, so a service started here cannot collide with another
    // run's.
    config.orchestrator_port = testing::free_port();
    config.comfyui_port = testing::free_port();
    config.models_dir = m.root / "models";
    // A working venv by default; some cases replace it by calling venv() with other activate text.
    venv(kActivate);
  }
  void TearDown() override {
    // The service's shutdown ends the ComfyUI it started.
    if (auto pid = listener(config.orchestrator_port)) ::kill(*pid, SIGTERM);
  }

  static std::optional<pid_t> listener(std::uint16_t port) {
    // lsof -t prints only the process ids, one per line, of sockets listening on that TCP port.
    auto r = platform::run(platform::Command{"lsof", {"-t", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"}});
    if (!r || r->exit_code != 0 || r->out.empty()) return std::nullopt;
    // stoi reads the leading digits, so if several processes listen, only the first id is used.
    return std::stoi(r->out);
  }

  // Overwrites the whole file, so each call replaces all earlier settings. The clone failure case
  // therefore also drops GIT_COMMITS.
  void scenario(const std::string& settings) const { write_text(dir / "scenario" / "settings", settings); }

  // ComfyUI's environment: pip is the double, python runs the fake ComfyUI
  // (the service starts "venv/bin/python main.py --port P ..."), `activate`
  // is the given text.
  static constexpr const char* kActivate =
      "_OLD_PATH=$PATH\nexport PATH=\"$HOME/.tolvanger/ComfyUI/venv/bin:$PATH\"\n"
      "deactivate() { export PATH=$_OLD_PATH; unset -f deactivate; }\n";
  void venv(const std::string& activate) const {
    const auto bin = comfy / "venv" / "bin";
    // pip inside the venv hands every argument on to the double, so its calls are logged like
    // git's.
    write_executable(bin / "pip", fmt::format("#!/bin/bash\nexec {} \"$@\"\n", (dir / "bin" / "pip").string()));
    write_text(bin / "activate", activate);
    // --stats-failures 2 makes the fake refuse two health probes, so the third one answers, and
    // the concurrent test counts exactly three.
    write_executable(bin / "python", fmt::format("#!/bin/sh\nexec /usr/bin/python3 {}/doubles/fake_comfyui.py --log {} "
                                                 "--stats-failures 2 \"$@\"\n",
                                                 TV_TESTS_DIR, (fakes / "comfyui.jsonl").string()));
    // An empty main.py is enough: the python here runs the fake, which receives main.py as one of
    // its arguments.
    write_text(comfy / "main.py", "");
  }
  // The same two markers the check looks for; with both in place the check answers OK.
  void extensions_present() const {
    fs::create_directories(nodes / "ComfyUI-VideoHelperSuite");
    write_text(nodes / "ComfyUI-Frame-Interpolation" / ".installed", "");
  }

  // The real service in the distribution, Debian's python3 as its venv.
  void start_service() {
    const auto orch = home / ".tolvanger" / "orchestrator";
    fs::create_directories(orch / "venv" / "bin");
    // The orchestrator's venv python3 is the system interpreter, reached through a symlink.
    fs::create_symlink("/usr/bin/python3", orch / "venv" / "bin" / "python3");
    // The real orchestrator.py, copied from the sources into the distribution.
    fs::copy_file(fs::path(TV_SOURCE_DIR) / "resources" / "orchestrator.py", orch / "orchestrator.py");
    auto started = start_orchestrator(config, {});
    // On failure, the orchestrator's log is printed after the full error chain.
    ASSERT_TRUE(started) << started.error().full() << "\n" << read_text(orch / "orchestrator.log");
  }

  // Each line starts with the program and then a space. So a prefix such as "git clone" selects
  // one subcommand, and "git" selects all of them.
  [[nodiscard]] std::vector<std::string> shim_calls(const std::string& program) const {
    std::vector<std::string> out;
    std::ifstream in(dir / "scenario" / "calls.log");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(program + " ")) out.push_back(line);
    return out;
  }
  // The scripts wsl.exe received on standard input, in order.
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : m.call_records())
      if (c["stdin"].is_string()) out.push_back(c["stdin"].get<std::string>());
    return out;
  }
  [[nodiscard]] std::size_t install_runs() const {
    // Counts install scripts by their echo "DONE" line, which the check script does not contain.
    return std::ranges::count_if(scripts(), [](const std::string& s) { return s.find("echo \"DONE\"") != s.npos; });
  }
  [[nodiscard]] std::vector<nlohmann::ordered_json> comfy_requests() const {
    // One JSON record per request the fake ComfyUI received, read from the file given by --log.
    return testing::json_lines(fakes / "comfyui.jsonl");
  }

  WslMachine m;
  fs::path dir, home, comfy, nodes, fakes;
  AppConfig config;
};

TEST_F(VideoNodes, PresentExtensionsAreNeitherInstalledNorAnnounced) {
  extensions_present();
  testing::LogCapture log;
  Events events;
  auto r = prepare_video_nodes(config, events.sink(), {});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(events.list().empty());
  // Exactly one script, the check, reached wsl.exe.
  EXPECT_EQ(scripts(), std::vector<std::string>{std::string(kVideoNodesCheckScript)});
  // Nothing was missing, so nothing was logged.
  EXPECT_TRUE(log.records_of("tolvanger::inference::video").empty());
}

TEST_F(VideoNodes, TwoJobsAtOnceInstallFromTheSettingsAndRestartComfyOnce) {
  start_service();
  // Halved limits shorten the restart wait without changing the order of its steps.
  const auto limits = timeouts::Limits{}.scaled(0.5);
  testing::LogCapture log;
  Events first, second;
  Result<void> a, b;
  // Two jobs race for the same installation, and each records into its own Events.
  std::thread ta([&] { a = prepare_video_nodes(config, first.sink(), limits); });
  std::thread tb([&] { b = prepare_video_nodes(config, second.sink(), limits); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().full();
  ASSERT_TRUE(b) << b.error().full();

  // One job installed and restarted; the other waited and found the
  // extensions in place.
  auto installer = first.list(), waiter = second.list();
  // Whichever job saw events is the one that installed; the swap moves it into installer.
  if (installer.empty()) std::swap(installer, waiter);
  EXPECT_EQ(installer, (std::vector{queued(kInstalling), queued(kRestarting), queued(kWaiting)}));
  EXPECT_TRUE(waiter.empty());
  // Only one script held the DONE line, so the second job never ran the install.
  EXPECT_EQ(install_runs(), 1u);
  EXPECT_EQ(log.records_of("tolvanger::inference::video"),
            (std::vector<std::string>{"INFO Video custom nodes missing — installing...",
                                      "INFO Video custom nodes installed successfully"}));

  // Cloned from the configured sources; the pinned commit is confirmed.
  EXPECT_EQ(shim_calls("git clone"),
            (std::vector<std::string>{
                fmt::format("git clone -- {} {}", kVhsRepository, (nodes / "ComfyUI-VideoHelperSuite").string()),
                fmt::format("git clone -- {} {}", kFiRepository, (nodes / "ComfyUI-Frame-Interpolation").string())}));
  // HEAD holds the pinned commit, which confirms the checkout.
  EXPECT_EQ(read_text(nodes / "ComfyUI-Frame-Interpolation" / ".git" / "HEAD"), kFiCommit + "\n");
  // Two pip calls: one for each cloned extension.
  EXPECT_EQ(shim_calls("pip").size(), 2u);
  EXPECT_TRUE(fs::exists(nodes / "ComfyUI-Frame-Interpolation" / ".installed"));

  // The service started the fake ComfyUI, which answered its third probe.
  std::vector<std::string> probes;
  for (const auto& req : comfy_requests()) probes.push_back(req["path"].get<std::string>());
  // Two refused probes and then one answered: three /system_stats requests and nothing else.
  EXPECT_EQ(probes, std::vector<std::string>(3, "/system_stats"));
  EXPECT_TRUE(check_comfyui_health(config, limits));

  // From now on the check answers OK: nothing more is installed.
  Events later;
  // The marker now exists, so a third job neither installs nor announces.
  ASSERT_TRUE(prepare_video_nodes(config, later.sink(), limits));
  EXPECT_TRUE(later.list().empty());
  EXPECT_EQ(install_runs(), 1u);
}

struct InstallCase {
  const char* name;
  std::function<void(VideoNodes&)> arrange;
  std::string error;  // empty: installed; "@HOME@" stands for the user's home
  // Whether the interpolation marker exists afterwards, whatever the reply was.
  bool marker;
};

class VideoNodeInstall : public VideoNodes, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(VideoNodeInstall, EndsAsTheScriptEnded) {
  GetParam().arrange(*this);
  testing::LogCapture log;
  Events events;
  auto r = ensure_video_custom_nodes(config, events.sink());
  // The install is announced once, before its script runs, whatever the outcome.
  EXPECT_EQ(events.list(), std::vector{queued(kInstalling)});
  std::string expected = GetParam().error;
  // "@HOME@" is six characters long, and its first occurrence is replaced by the test
  // distribution's home path.
  if (auto at = expected.find("@HOME@"); at != std::string::npos) expected.replace(at, 6, home.string());
  if (expected.empty()) {
    ASSERT_TRUE(r) << r.error().full();
    // true means an install ran and succeeded.
    EXPECT_TRUE(*r);
  } else {
    ASSERT_FALSE(r);
    if (expected.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(expected.substr(0, expected.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), expected);
    }
  }
  EXPECT_EQ(fs::exists(nodes / "ComfyUI-Frame-Interpolation" / ".installed"), GetParam().marker);
  if (GetParam().marker) {
    // Once the marker is there the installation is never tried again.
    auto again = ensure_video_custom_nodes(config, events.sink());
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_FALSE(*again);
    EXPECT_EQ(events.list().size(), 1u);
  }
}

// When pip fails for one dependency, the script still reaches DONE and makes the marker. A
// deactivate that exits 0 ends the script after the marker but before DONE, so the reply is the
// "may have failed" error. With a blank stderr, the error keeps the last five of seven stdout
// lines, step 3 to step 7. A ref holding a space is refused before any script runs.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoNodeInstall,
    ::testing::Values(
        InstallCase{"dependency_fails_marker_still_made",
                    [](VideoNodes& t) { t.scenario("GIT_COMMITS=" + kFiCommit + "\nPIP_FAIL=Frame-Interpolation\n"); },
                    "", true},
        InstallCase{"output_without_done",
                    [](VideoNodes& t) { t.venv(std::string(VideoNodes::kActivate) + "deactivate() { exit 0; }\n"); },
                    "Video custom node installation may have failed — check logs", true},
        InstallCase{"no_environment", [](VideoNodes& t) { fs::remove(t.comfy / "venv" / "bin" / "activate"); },
                    "Failed to install video custom nodes: WSL command failed:\n"
                    "ERROR: ComfyUI venv not found at @HOME@/.tolvanger/ComfyUI",
                    false},
        InstallCase{
            "blank_stderr_gives_last_five_stdout_lines",
            [](VideoNodes& t) { t.venv("for i in 1 2 3 4 5 6 7; do echo \"step $i\"; done\necho '  ' >&2\nexit 3\n"); },
            "Failed to install video custom nodes: WSL command failed:\nstep 3\nstep 4\nstep 5\nstep 6\nstep 7", false},
        InstallCase{"clone_fails", [](VideoNodes& t) { t.scenario("GIT_FAIL=VideoHelperSuite\n"); },
                    fmt::format("Failed to install video custom nodes: WSL command failed:\n"
                                "Cloning Video Helper Suite...\n"
                                "Cloning into '@HOME@/.tolvanger/ComfyUI/custom_nodes/ComfyUI-VideoHelperSuite'...\n"
                                "fatal: unable to access '{}': Could not resolve host",
                                kVhsRepository),
                    false},
        InstallCase{"pinned_commit_missing", [](VideoNodes& t) { t.scenario(""); },
                    fmt::format("Failed to install video custom nodes: WSL command failed:\n"
                                "Successfully installed (nothing)\n"
                                "Cloning Frame Interpolation node...\n"
                                "Cloning into '@HOME@/.tolvanger/ComfyUI/custom_nodes/ComfyUI-Frame-Interpolation'...\n"
                                "error: pathspec '{1}' did not match\n"
                                "ERROR: {0} has no commit {1}",
                                kFiRepository, kFiCommit),
                    false},
        InstallCase{"setting_refused",
                    [](VideoNodes& t) { t.m.set(std::string(setup::kVideoHelperSuiteRefVar), "a b"); },
                    "Failed to install video custom nodes: Invalid TOLVANGER_VIDEO_HELPER_SUITE_REF \"a b\": "
                    "not a branch, tag or commit name",
                    false},
        InstallCase{"distribution_down", [](VideoNodes& t) { t.m.distro_setting("Ubuntu", "answers", "no"); },
                    "Failed to install video custom nodes: WSL command failed:\n...", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(VideoNodes, NoInstallRunsWhenTheSettingIsRefused) {
  // A ref that starts with "--" is refused, just as one holding a space is.
  m.set(std::string(setup::kVideoHelperSuiteRefVar), "--upload-pack=touch /tmp/x");
  Events events;
  EXPECT_FALSE(ensure_video_custom_nodes(config, events.sink()));
  // No install script reached wsl.exe, and git was never called.
  EXPECT_EQ(install_runs(), 0u);
  EXPECT_TRUE(shim_calls("git").empty());
}

TEST_F(VideoNodes, ComfyNeverBackFailsAfterTheWait) {
  // Neither the service nor ComfyUI answers; 120 s pass in 1.2 s.
  Events events;
  auto r = restart_comfyui_after_install(config, events.sink(), timeouts::Limits{}.scaled(0.01));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ComfyUI failed to restart after installing custom nodes");
  // Both announcements go out before the wait fails.
  EXPECT_EQ(events.list(), (std::vector{queued(kRestarting), queued(kWaiting)}));
}

struct BashCase {
  const char* name;
  std::string script;
  std::string out;    // the reply when it succeeds
  std::string error;  // else the error
};

class RunWslBash : public ::testing::TestWithParam<BashCase> {
 protected:
  // A bare distribution, with no venv and no doubles.
  void SetUp() override { m.distro("Ubuntu"); }
  WslMachine m;
};

TEST_P(RunWslBash, AnswersOutputOrTheLastFiveLines) {
  auto r = wsl::run_wsl_bash("Ubuntu", GetParam().script);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, GetParam().out);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
  }
}

// On failure, stderr comes first, then a blank line, then stdout, with "\r\n" turned into "\n".
// The five-line cut applies to that whole text. In the third case, e1, e2, a blank line and out 1
// to out 6 make nine lines, and out 2 to out 6 remain. On success, stderr is dropped and stdout is
// returned as printed. A 1 MiB script and 3,000,000 bytes of output pass through whole.
INSTANTIATE_TEST_SUITE_P(
    Table, RunWslBash,
    ::testing::Values(BashCase{"success_drops_stderr", "echo one\necho noise >&2\nprintf 'two'\n", "one\ntwo", ""},
                      BashCase{"stderr_first_then_stdout", "printf 'a\\r\\nb\\n'\necho 'bad thing' >&2\nexit 2\n", "",
                               "WSL command failed:\nbad thing\n\na\nb"},
                      BashCase{"only_the_last_five",
                               "for i in 1 2 3 4 5 6; do echo \"out $i\"; done\necho e1 >&2\necho e2 >&2\nexit 1\n", "",
                               "WSL command failed:\nout 2\nout 3\nout 4\nout 5\nout 6"},
                      BashCase{"nothing_printed", "exit 4\n", "", "WSL command failed:\n"},
                      BashCase{"large_script_and_output",
                               std::string(1 << 20, '#') + "\nhead -c 3000000 /dev/zero | tr '\\0' x\necho\n",
                               std::string(3'000'000, 'x') + "\n", ""}),
    [](const auto& info) { return info.param.name; });

// wsl.exe's own message (UTF-16LE) is decoded before its last lines are cut.
TEST(RunWslBashInADistributionThatDoesNotAnswer, ShowsWslExesMessageAsText) {
  WslMachine m;
  // The distribution is registered but does not answer, so wsl.exe reports the failure itself.
  m.distro("Ubuntu", /*answers=*/false);
  auto r = wsl::run_wsl_bash("Ubuntu", "echo hi\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "WSL command failed:\nThe distribution did not respond.\nError code: "
            "Wsl/Service/CreateInstance/E_UNEXPECTED\n");
}

TEST(RunWslBashWithoutWsl, SaysWslExeCouldNotStart) {
  WslMachine m;
  // wsl.exe cannot be started at all. Only the prefix is fixed; the rest is the system's own error
  // text.
  m.without_wsl();
  auto r = wsl::run_wsl_bash("Ubuntu", "echo hi\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to spawn wsl.exe: ")) << r.error().message();
}

}  // namespace
}  // namespace tv::inference
