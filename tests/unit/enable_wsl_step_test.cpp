/*
 * Tests the setup step that enables WSL by calling the `run_setup_step` command for `enable_wsl`
 * and checking the results against `box`. The fixture registers the setup commands with a step
 * list whose wait only records durations. Each test first arranges machine files or distributions
 * on `box`, then calls `run()` once. It then checks the PowerShell and wsl calls `box` recorded,
 * the output lines, the last status event, the returned state, the recorded pauses, the log
 * records and the stored WSL config.
 */
#include <gtest/gtest.h>

#include "core/setup/distro.hpp"
#include "core/setup/runner.hpp"
#include "core/setup/steps/list.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"
#include "support/log_capture.hpp"
#include "support/setup_steps.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace {

using tv::shell::Json;
using tv::testing::Received;

// The line shown while the elevated install runs; it must appear word for word as the second
// output line when WSL is missing.
constexpr const char* kPrompt =
    "A setup window will appear — please create your Ubuntu username and password, then close the terminal window to "
    "continue.";

// Runs the real WSL step through run_setup_step against the stand-in machine;
// the step's waits are recorded instead of waited.
class EnableWslScenario : public ::testing::Test {
 protected:
  // Registering here means every `run_setup_step` call reaches the step list built in this call.
  // The wait lambda only appends each requested duration to `pauses`, so a verification loop of
  // several attempts finishes at once and its waits can be counted.
  void SetUp() override {
    tv::register_setup_commands(
        h.table, tv::setup::make_step_list([this](std::chrono::milliseconds d) { pauses.push_back(d); }));
  }

  // Clears the host's record first, so the lines gathered below and `final_status()` describe only
  // this call.
  Json run() {
    h.host.received.clear();
    auto r = h.call("run_setup_step", Json{{"stepId", "enable_wsl"}});
    EXPECT_TRUE(r.ok) << r.error;
    // Only `setup-step-output` events are kept, and each must have `is_error` false, even in the
    // tests where the step fails. The whole state is returned only if it holds an `enable_wsl`
    // object; otherwise an empty Json is returned, which fails the later status checks.
    lines.clear();
    for (const auto& e : h.host.received)
      if (e.kind == Received::event && e.name == "setup-step-output") {
        EXPECT_EQ(e.payload["is_error"], false);
        lines.push_back(e.payload["line"]);
      }
    return r.value["steps"]["enable_wsl"].is_object() ? r.value : Json();
  }
  // Walks the events from newest to oldest, so the payload of the last `setup-step-status` event
  // wins; returns null if none was sent.
  Json final_status() const {
    for (auto it = h.host.received.rbegin(); it != h.host.received.rend(); ++it)
      if (it->kind == Received::event && it->name == "setup-step-status") return it->payload;
    return nullptr;
  }
  // Counts only exact matches of the whole argument list, so `{"-d", "Ubuntu"}` does not match a
  // call of `{"--install", "-d", "Ubuntu"}`.
  std::size_t count_calls(const std::vector<std::string>& argv) const {
    std::size_t n = 0;
    for (const auto& c : box.wsl_calls()) n += c == argv;
    return n;
  }

  tv::testing::WslMachine box;
  tv::testing::ShellHarness h;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
};

// With the `wsl-missing` file present, the step runs one elevated PowerShell command that runs
// wsl's own install. It then reports completion but sets `pending_reboot`, because no distribution
// appears in time.
TEST_F(EnableWslScenario, WslMissingAsksPowerShellForTheElevatedInstallAndARestart) {
  box.machine_file("wsl-missing", "");
  tv::testing::LogCapture log;
  auto state = run();
  ASSERT_EQ(box.powershell_calls().size(), 1u);
  EXPECT_EQ(box.powershell_calls()[0],
            (std::vector<std::string>{
                "-Command", "Start-Process 'wsl.exe' -ArgumentList '--install -d Ubuntu' -Verb RunAs -Wait"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Installing WSL2 with Ubuntu (this requires administrator privileges)...",
                                             kPrompt, "WSL2 installation command completed.",
                                             "WSL2 installation initiated. A system restart is required."}));
  // The elevated install ran wsl.exe's own install.
  EXPECT_EQ(count_calls({"--install", "-d", "Ubuntu"}), 1u);
  EXPECT_EQ(final_status(), (Json{{"step_id", "enable_wsl"}, {"status", "completed"}, {"error", nullptr}}));
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "completed");
  EXPECT_EQ(state["pending_reboot"], true);
  // Verification waited four times for a distribution that never came.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
  // Five attempts but only four waits: attempts 1 to 4 each log a 3 s wait and push 3 s onto
  // `pauses`, while attempt 5 only logs that it is giving up.
  EXPECT_EQ(log.records_of("tolvanger::setup"),
            (std::vector<std::string>{
                "INFO WSL verify attempt 1/5 — waiting 3s...", "INFO WSL verify attempt 2/5 — waiting 3s...",
                "INFO WSL verify attempt 3/5 — waiting 3s...", "INFO WSL verify attempt 4/5 — waiting 3s...",
                "INFO WSL verify: no distro accessible after 5 attempts, marking as needing reboot"}));
}

// The `powershell/declined` file makes the elevated command fail. `rfind(prefix, 0) == 0` is a
// prefix match, so the rest of PowerShell's own error text may vary. The last output line repeats
// the error, and wsl's install is never reached.
TEST_F(EnableWslScenario, DeclinedElevationFailsTheStepInsteadOfAskingForARestart) {
  box.machine_file("wsl-missing", "");
  box.machine_file("powershell/declined", "");
  auto state = run();
  const auto error = state["steps"]["enable_wsl"]["error"].get<std::string>();
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "failed");
  EXPECT_EQ(error.rfind("WSL2 install returned non-zero: Start-Process : ", 0), 0u) << error;
  EXPECT_EQ(lines.back(), error);
  EXPECT_EQ(state["pending_reboot"], false);
  EXPECT_EQ(count_calls({"--install", "-d", "Ubuntu"}), 0u);
}

// An executable `powershell.exe`, whose interpreter line names a path that does not exist, is put
// first on PATH. Starting it fails, and the OS error text and code 2 end up in the step's error.
TEST_F(EnableWslScenario, PowerShellThatCannotStartFailsWithTheSystemsText) {
  box.machine_file("wsl-missing", "");
  const auto dir = box.root / "no-powershell";
  box.write(dir / "powershell.exe", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(dir / "powershell.exe", std::filesystem::perms::owner_all);
  box.prepend_path(dir);
  auto state = run();
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "failed");
  EXPECT_EQ(state["steps"]["enable_wsl"]["error"],
            "Failed to run WSL2 install: No such file or directory (os error 2)");
  EXPECT_EQ(final_status()["status"], "failed");
}

// When wsl's install runs, the hook registers the distribution and creates its user. The expected
// result is one install, one `--update`, no PowerShell call, one 3 s pause, and a config that now
// names the new distribution.
TEST_F(EnableWslScenario, NoDistributionInstallsUbuntuInAConsoleAndUsesIt) {
  // The console install registers Ubuntu, where the user creates "alice".
  const auto hook = box.machine() / "hooks" / "install";
  box.write(hook,
            "#!/bin/sh\necho Ubuntu >>\"$WSL_ROOT/distributions\"\nmkdir -p \"$WSL_ROOT/distros/Ubuntu/home/alice\"\n"
            "echo alice >\"$WSL_ROOT/distros/Ubuntu/user\"\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  auto state = run();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WSL2 is enabled but no distros are registered.", "Attempting to install Ubuntu...",
                       "Installing Ubuntu — a setup window will appear. Please create your username and password, then "
                       "close the terminal window to continue.",
                       "Ubuntu install exited with: exit code: 0", "Updating WSL...", "Distro ready: Ubuntu"}));
  EXPECT_EQ(count_calls({"--install", "-d", "Ubuntu"}), 1u);
  EXPECT_EQ(count_calls({"--update"}), 1u);
  EXPECT_TRUE(box.powershell_calls().empty());
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "completed");
  EXPECT_EQ(state["pending_reboot"], false);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)}));
  auto config = tv::wsl::load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->wsl_distro, "Ubuntu");
}

// A registered distribution that does not answer (`false`) is named in the first line and leads to
// a restart request rather than a failure.
TEST_F(EnableWslScenario, OtherDistributionsThatDoNotAnswerAreNamed) {
  box.distro("Kali", false);
  (void)run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "WSL2 is enabled with distros: Kali. None are Ubuntu-based.");
  EXPECT_EQ(lines.back(), "Ubuntu is registered but not yet accessible — a system restart is required.");
}

// A distribution that answers and already has a user needs no work: no output lines, `attempts`
// stays 0, and its name is still stored in the config.
TEST_F(EnableWslScenario, AnAccessibleDistributionWithAUserIsCompleteAndRemembered) {
  box.distro("Ubuntu-24.04");
  auto state = run();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "completed");
  EXPECT_EQ(state["steps"]["enable_wsl"]["attempts"], 0);
  auto config = tv::wsl::load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->wsl_distro, "Ubuntu-24.04");
}

// `std::nullopt` leaves the distribution without a user. The `first-start-user` file supplies the
// account that its single first start creates, so verification passes.
TEST_F(EnableWslScenario, ACandidateWithoutAUserGetsExactlyOneFirstStart) {
  box.distro("Ubuntu", true, std::nullopt);
  box.machine_file("distros/Ubuntu/first-start-user", "bob\n");
  auto state = run();
  EXPECT_EQ(lines, (std::vector<std::string>{"Found existing WSL2 distro: Ubuntu", "WSL2 is ready!"}));
  EXPECT_EQ(count_calls({"-d", "Ubuntu"}), 1u);
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "completed");
  EXPECT_EQ(state["pending_reboot"], false);
}

// Without that file the first start still runs exactly once, but no account exists afterwards, so
// the step fails with the runner's generic verification error.
TEST_F(EnableWslScenario, AnAccountNeverCreatedFailsTheVerification) {
  box.distro("Ubuntu", true, std::nullopt);
  auto state = run();
  EXPECT_EQ(count_calls({"-d", "Ubuntu"}), 1u);
  EXPECT_EQ(state["steps"]["enable_wsl"]["status"], "failed");
  EXPECT_EQ(state["steps"]["enable_wsl"]["error"], "Step executed but verification failed");
}

// The step's fixed metadata, as looked up by id; it is marked as needing administrator rights.
TEST(EnableWslStepInfo, Constants) {
  const auto& step = tv::testing::step_of(tv::setup::SetupStepId::enable_wsl);
  EXPECT_EQ(step.id, tv::setup::SetupStepId::enable_wsl);
  EXPECT_EQ(step.name, "Enable WSL2");
  EXPECT_EQ(step.description, "Install Windows Subsystem for Linux with Ubuntu");
  EXPECT_TRUE(step.requires_admin);
}

}  // namespace
