/*
 * Tests the setup commands that restart the machine and resume afterwards, by calling them through
 * a ShellHarness against a WslMachine whose files, call logs and environment play a Windows host
 * with WSL. Each test snapshots parts of the host in SetUp and compares again in TearDown, so a
 * command that touches /etc, /home or /root fails the test. restart_computer writes a resume value
 * and asks for a shutdown. check_resume_after_restart consumes that value once, reads the
 * distributions, may open a first-start console and updates the saved SetupState. Two
 * parameterised tables cover how step states change on resume and how the autostart line keeps
 * program paths with special characters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/setup/distro.hpp"
#include "core/setup/resume.hpp"
#include "core/setup/state.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace {

using tv::setup::SetupState;
using tv::setup::SetupStepId;
using tv::setup::StepState;
using tv::setup::StepStatus;
using tv::shell::Json;

// A snapshot of what must never change on the host: the top of /etc, /home
// and /root, and the real user's autostart entry.
std::string host_snapshot() {
  std::string out;
  for (const char* dir : {"/etc", "/home", "/root"}) {
    // Errors are ignored on purpose: a missing folder iterates as empty instead of throwing, so
    // the snapshot still compares equal.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      out += e.path().string();
      std::error_code ec2;
      // On error this overload yields file_time_type::min(), a fixed value that still compares
      // equal between the two snapshots.
      auto t = std::filesystem::last_write_time(e.path(), ec2);
      out += ":" + std::to_string(t.time_since_epoch().count()) + "\n";
    }
  }
  // Only existence is recorded, not content.
  out += std::filesystem::exists("/root/.config/autostart/TolvangerResume.desktop") ? "resume" : "-";
  return out;
}

class RestartResume : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before any command runs, so TearDown can compare against it.
    host_before = host_snapshot();
    use_limits({});
  }
  // The commands anew, in a harness of their own, their waits bounded by `limits`.
  void use_limits(const tv::timeouts::Limits& limits) {
    // Replaces the harness; later calls through `h` see only the commands registered here, with
    // the new limits.
    h = std::make_unique<tv::testing::ShellHarness>();
    // The callable handed to make_step_list does nothing with the duration it receives.
    tv::register_setup_commands(h->table, tv::setup::make_step_list([](std::chrono::milliseconds) {}), limits);
  }
  // EXPECT, not ASSERT, so the check still reports after an earlier failure in the test body.
  void TearDown() override { EXPECT_EQ(host_snapshot(), host_before); }

  Json call_ok(const std::string& cmd, Json args = Json::object()) {
    auto r = h->call(cmd, std::move(args));
    // A failed call is recorded but its value is still returned, so the test goes on to report
    // further mismatches.
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    return r.value;
  }
  // shutdown.exe is started and not waited for: wait for its record.
  std::vector<std::vector<std::string>> shutdown_record() {
    // Polls at most 500 times 10 ms, about 5 s; if nothing arrives it returns the empty list and
    // the caller's size check fails.
    for (int i = 0; i < 500 && box.shutdown_calls().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return box.shutdown_calls();
  }
  void add_resume_value() {
    // The single quotes keep the shell from touching the backslashes; the reg found first on PATH
    // is the sandbox's, which writes the autostart entry.
    ASSERT_EQ(std::system(("reg add 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v TolvangerResume "
                           "/t REG_SZ /d '\"/opt/tolvanger\"' /f >/dev/null")),
              0);
  }
  std::size_t count_calls(const std::vector<std::string>& argv) const {
    std::size_t n = 0;
    // A bool adds as 0 or 1, so n counts calls whose argv matches exactly.
    for (const auto& c : box.wsl_calls()) n += c == argv;
    return n;
  }

  std::string host_before;
  // Built before SetUp runs, so its environment is already in place when the host snapshot is
  // taken.
  tv::testing::WslMachine box;
  // Held by pointer so use_limits can rebuild it mid-test.
  std::unique_ptr<tv::testing::ShellHarness> h;
};

TEST_F(RestartResume, TheWholeCourseOfARestartWithoutRebootingAnything) {
  // A machine without WSL; the elevated install leaves Ubuntu for the next
  // boot, where its first start asks for the account "alice".
  box.machine_file("exit/version", "1\n");
  box.machine_file("after-reboot/exit/version", "0\n");
  box.machine_file("after-reboot/distributions", "Ubuntu\n");
  box.machine_file("after-reboot/distros/Ubuntu/first-start-user", "alice\n");

  auto state = call_ok("run_setup_step", {{"stepId", "enable_wsl"}});
  ASSERT_EQ(state["steps"]["enable_wsl"]["status"], "completed");
  ASSERT_EQ(state["pending_reboot"], true);
  // Kept so the resume can be shown to leave this time unchanged.
  const auto completed_at = state["steps"]["enable_wsl"]["completed_at"];

  // reg and shutdown.exe note each call in one shared list before the
  // stand-ins answer it.
  const auto order = box.root / "call-order";
  // These doubles append each reg and shutdown.exe call to one file, then hand the call on to the
  // programs in TV_STAND_INS.
  box.set("TV_CALL_ORDER", order.string());
  box.set("TV_STAND_INS", TV_BIN_DIR);
  box.prepend_path(std::filesystem::path(TV_TESTS_DIR) / "doubles" / "call-order");

  // A successful restart_computer answers null.
  EXPECT_EQ(call_ok("restart_computer"), nullptr);
  const auto exe = tv::platform::executable_path();
  ASSERT_TRUE(exe);
  auto entry = box.read(box.autostart_entry());
  ASSERT_TRUE(entry) << "no resume value";
  EXPECT_NE(entry->find("X-Tolvanger-Reg-Data=\"" + exe->string() + "\"\n"), std::string::npos) << *entry;
  auto shutdown = shutdown_record();
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0],
            (std::vector<std::string>{"/r", "/t", "5", "/c", "Tolvanger requires a restart to complete WSL2 setup"}));
  // The resume value is in place before the restart is asked for.
  EXPECT_EQ(box.read(order), "reg add\nshutdown.exe /r\n");

  // The "restart": the machine comes back with Ubuntu; the login would start us.
  const std::string reboot = std::string(TV_TESTS_DIR) + "/doubles/simulate-reboot";
  // The script must exit 0, or the rest of the course runs against the pre-reboot machine.
  ASSERT_EQ(std::system(reboot.c_str()), 0);

  // Counted here so the resume can be shown to make calls of its own.
  const std::size_t calls_before = box.wsl_calls().size();
  const auto ubuntu = box.machine() / "distros" / "Ubuntu";
  ASSERT_FALSE(std::filesystem::exists(ubuntu / "user"));  // no account yet
  std::vector<std::string> records;
  {
    // The capture is scoped so its records are taken before it is destroyed.
    tv::testing::LogCapture log;
    EXPECT_EQ(call_ok("check_resume_after_restart"), true);
    records = log.records_of("tolvanger::commands::setup");
  }
  EXPECT_EQ(records, (std::vector<std::string>{"INFO Resume: detected accessible distro: Ubuntu",
                                               "INFO Resume: distro Ubuntu has no user — launching first-run setup",
                                               "INFO Resume: user created in Ubuntu"}));
  // The resume value is consumed by the first check.
  EXPECT_FALSE(std::filesystem::exists(box.autostart_entry()));
  // Exactly one console launch for the first start, no retry.
  EXPECT_EQ(count_calls({"-d", "Ubuntu"}), 1u);  // the first start, in a console
  // ... which created the account.
  EXPECT_EQ(box.read(ubuntu / "user"), "alice\n");
  EXPECT_TRUE(std::filesystem::is_directory(ubuntu / "home" / "alice"));
  EXPECT_GT(box.wsl_calls().size(), calls_before);
  auto resumed = SetupState::load();
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->pending_reboot);
  // enable_wsl keeps its started_at and completed_at; the last field becomes 1, as in the table
  // further down.
  EXPECT_EQ(*resumed->find(SetupStepId::enable_wsl),
            (StepState{StepStatus::completed,
                       {},
                       state["steps"]["enable_wsl"]["started_at"].get<std::string>(),
                       completed_at.get<std::string>(),
                       1}));
  auto config = tv::wsl::load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->wsl_distro, "Ubuntu");
  EXPECT_EQ(call_ok("has_setup_in_progress"), true);

  // Once only.
  const std::size_t after_resume = box.wsl_calls().size();
  // The second check finds no value and so makes no WSL calls at all.
  EXPECT_EQ(call_ok("check_resume_after_restart"), false);
  EXPECT_EQ(box.wsl_calls().size(), after_resume);

  EXPECT_EQ(call_ok("reset_setup"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(SetupState::path()));
  EXPECT_FALSE(std::filesystem::exists(box.autostart_entry()));
  // reset_setup also clears first_run_complete in the configuration.
  EXPECT_FALSE(tv::wsl::load_config()->first_run_complete);
  EXPECT_EQ(call_ok("has_setup_in_progress"), false);
}

TEST_F(RestartResume, WithoutTheValueNothingElseRuns) {
  // Even a saved failed step causes no work when the resume value is absent; the state file must
  // stay byte-identical and no configuration is created.
  auto st = SetupState::fresh();
  st.steps[2].second = StepState{StepStatus::failed, "x", {}, {}, 4};
  ASSERT_TRUE(st.save());
  const auto before = box.read(SetupState::path());
  EXPECT_EQ(call_ok("check_resume_after_restart"), false);
  EXPECT_TRUE(box.wsl_calls().empty());
  EXPECT_EQ(box.read(SetupState::path()), before);
  EXPECT_FALSE(std::filesystem::exists(box.app_data() / "config.json"));
}

// A distribution list that never comes holds the resume for its bound only:
// the answer is true, the list is ended and counts as empty, so nothing is
// probed and the configuration stays as it was.
TEST_F(RestartResume, AHungDistributionListIsEndedAtItsBound) {
  add_resume_value();
  box.distro("Ubuntu");
  // exec replaces the shell with sleep, so the hung process is the one the limit has to end.
  box.hook("list-quiet", "#!/bin/sh\nexec sleep 1000\n");
  // Limits scaled by 0.1 make the bound run out quickly; this rebuilds the harness after the
  // machine has been prepared.
  use_limits(tv::timeouts::Limits{}.scaled(0.1));
  EXPECT_EQ(call_ok("check_resume_after_restart"), true);
  EXPECT_FALSE(std::filesystem::exists(box.autostart_entry()));
  // The only call is the listing; with no names, no distribution is probed.
  EXPECT_EQ(box.wsl_calls(), (std::vector<std::vector<std::string>>{{"--list", "--quiet"}}));
  EXPECT_FALSE(std::filesystem::exists(box.config_file()));
}

struct ResumeCase {
  const char* name;
  bool distro_with_user;
  StepState enable_before;
  // Expected state of enable_wsl after the resume; every other step's outcome is fixed in the test
  // body.
  StepState enable_after;
};

// Inherits the fixture, so the host snapshot check also runs for every row.
class ResumeStates : public RestartResume, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeStates, BringTheStateUpToDate) {
  const auto& c = GetParam();
  // box.distro gives the distribution the user "alice" by default, so no first-start console is
  // needed.
  if (c.distro_with_user) box.distro("Ubuntu-24.04");
  auto st = SetupState::fresh();
  st.pending_reboot = true;
  st.steps[0].second = c.enable_before;
  // The index order is taken to be enable_wsl, system_packages, gpu_verification, cuda_toolkit,
  // matching the find calls below.
  st.steps[1].second = StepState{StepStatus::running, {}, "s", {}, 2};  // interrupted
  st.steps[2].second = StepState{StepStatus::failed, "boom", "s", {}, 3};
  st.steps[3].second = StepState{StepStatus::completed, {}, "s", "c", 2};
  ASSERT_TRUE(st.save());
  add_resume_value();

  EXPECT_EQ(call_ok("check_resume_after_restart"), true);
  auto after = SetupState::load();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->pending_reboot);
  EXPECT_EQ(*after->find(SetupStepId::enable_wsl), c.enable_after);
  // Traced: a running step (last field 2) and a failed one ("boom", 3) both come back failed with
  // the error cleared and 0; the completed step is untouched.
  EXPECT_EQ(*after->find(SetupStepId::system_packages), (StepState{StepStatus::failed, {}, "s", {}, 0}));
  EXPECT_EQ(*after->find(SetupStepId::gpu_verification), (StepState{StepStatus::failed, {}, "s", {}, 0}));
  EXPECT_EQ(*after->find(SetupStepId::cuda_toolkit), (StepState{StepStatus::completed, {}, "s", "c", 2}));
  // A step never touched stays default-constructed.
  EXPECT_EQ(*after->find(SetupStepId::llama_cpp), StepState{});
  // The configuration only changes when a distribution answered.
  EXPECT_EQ(std::filesystem::exists(box.app_data() / "config.json"), c.distro_with_user);
  if (c.distro_with_user) {
    EXPECT_EQ(tv::wsl::load_config()->wsl_distro, "Ubuntu-24.04");
  }
  EXPECT_EQ(count_calls({"-d", "Ubuntu-24.04"}), 0u);  // a user exists: no console
}

// Rows: failed enable_wsl becomes completed, keeps its error "e", gets completed_at
// "resumed-after-restart" and 1; completed keeps "c" but 2 becomes 1; with no distribution it
// stays failed, error cleared, 0, like the other interrupted steps.
INSTANTIATE_TEST_SUITE_P(Table, ResumeStates,
                         ::testing::Values(ResumeCase{"failed_becomes_completed_keeping_its_error",
                                                      true,
                                                      {StepStatus::failed, "e", "s", {}, 3},
                                                      {StepStatus::completed, "e", "s", "resumed-after-restart", 1}},
                                           ResumeCase{"completed_keeps_its_time",
                                                      true,
                                                      {StepStatus::completed, {}, "s", "c", 2},
                                                      {StepStatus::completed, {}, "s", "c", 1}},
                                           ResumeCase{"no_distribution_keeps_the_step",
                                                      false,
                                                      {StepStatus::failed, "e", "s", {}, 3},
                                                      {StepStatus::failed, {}, "s", {}, 0}}),
                         [](const auto& info) { return info.param.name; });

// A state that does not parse is kept byte for byte, yet the value is still removed and the
// configuration written, because Ubuntu answered.
TEST_F(RestartResume, AnUnreadableStateIsLeftAloneButTheValueIsRemoved) {
  box.distro("Ubuntu");
  box.write(SetupState::path(), "{ torn");
  add_resume_value();
  EXPECT_EQ(call_ok("check_resume_after_restart"), true);
  EXPECT_EQ(box.read(SetupState::path()), "{ torn");
  EXPECT_FALSE(std::filesystem::exists(box.autostart_entry()));
  EXPECT_TRUE(std::filesystem::exists(box.app_data() / "config.json"));
  auto r = h->call("has_setup_in_progress");
  ASSERT_FALSE(r.ok);
  // The JSON parser's own message reaches the caller unchanged.
  EXPECT_EQ(r.error,
            "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 4");
}

// Traced: a fresh state gives false; with started_at, true; without it but with a failed step 4,
// true; once completed_at is set, false even with that failed step.
TEST_F(RestartResume, SetupInProgressTable) {
  auto st = SetupState::fresh();
  ASSERT_TRUE(st.save());
  EXPECT_EQ(call_ok("has_setup_in_progress"), false);
  st.started_at = "t";
  ASSERT_TRUE(st.save());
  EXPECT_EQ(call_ok("has_setup_in_progress"), true);
  st.started_at.reset();
  st.steps[4].second.status = StepStatus::failed;
  ASSERT_TRUE(st.save());
  EXPECT_EQ(call_ok("has_setup_in_progress"), true);
  st.completed_at = "t";
  ASSERT_TRUE(st.save());
  EXPECT_EQ(call_ok("has_setup_in_progress"), false);
}

// With no state or resume value present, reset still clears first_run_complete.
TEST_F(RestartResume, ResetWithNothingToRemoveStillClearsFirstRun) {
  auto config = tv::wsl::load_config();
  ASSERT_TRUE(config);
  config->first_run_complete = true;
  ASSERT_TRUE(config->save());
  EXPECT_EQ(call_ok("reset_setup"), nullptr);
  EXPECT_FALSE(tv::wsl::load_config()->first_run_complete);
}

TEST_F(RestartResume, ResetRemovesTheStateAndTheResumeValue) {
  auto st = SetupState::fresh();
  st.pending_reboot = true;
  ASSERT_TRUE(st.save());
  ASSERT_TRUE(tv::setup::restart_computer(std::filesystem::path("/opt/tolvanger")));
  ASSERT_EQ(shutdown_record().size(), 1u);
  // reg query exits 0 only while the value exists, so the same command checks both before and
  // after the reset.
  const std::string query =
      "reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v TolvangerResume >/dev/null 2>&1";
  ASSERT_EQ(std::system(query.c_str()), 0);

  EXPECT_EQ(call_ok("reset_setup"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(SetupState::path()));
  EXPECT_NE(std::system(query.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(box.autostart_entry()));
  // With the value gone, the check answers false.
  EXPECT_EQ(call_ok("check_resume_after_restart"), false);
}

TEST_F(RestartResume, ShutdownThatCannotStartIsTheErrorAndTheValueStays) {
  const auto dir = box.root / "no-shutdown";
  // The file exists and is executable, but its interpreter does not, so starting it fails with
  // ENOENT.
  box.write(dir / "shutdown.exe", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(dir / "shutdown.exe", std::filesystem::perms::owner_all);
  box.prepend_path(dir);
  auto r = h->call("restart_computer");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
  // The resume value is written before the shutdown is tried, so a failed start leaves it in
  // place.
  EXPECT_TRUE(std::filesystem::exists(box.autostart_entry()));
}

TEST_F(RestartResume, ResumeValueWithSpacesInThePathStaysOneProgram) {
  // A space and a "$" in the path.
  ASSERT_TRUE(tv::setup::restart_computer(std::filesystem::path("/opt/my apps/tol$vanger")));
  auto entry = box.read(box.autostart_entry());
  ASSERT_TRUE(entry);
  // The whole path stays inside one pair of quotes, and in the file "$" is preceded by two
  // backslashes.
  EXPECT_NE(entry->find("Exec=\"/opt/my apps/tol\\\\$vanger\"\n"), std::string::npos) << *entry;
  EXPECT_EQ(shutdown_record().size(), 1u);
}

// The program part of the value is taken as text, never as a pattern: glob
// characters in the executable's path reach the autostart line unchanged.
struct RegProgram {
  // `name` names the test, `program` is passed to reg, and `exec` is the quoted form expected on
  // the Exec line.
  std::string name, program, exec;
};
class RegStandIn : public ::testing::TestWithParam<RegProgram> {};

TEST_P(RegStandIn, AutostartLineKeepsTheProgramAndWhatFollowsIt) {
  // A machine of its own; this suite does not use the fixture, so no host snapshot is taken.
  tv::testing::WslMachine box;
  const std::string data = "\"" + GetParam().program + "\" --resume";
  // Run from an argv, with no shell, so the program text reaches reg as given.
  auto r = tv::platform::run(tv::platform::Command{"reg",
                                                   {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                    "/v", "TolvangerResume", "/t", "REG_SZ", "/d", data, "/f"},
                                                   {},
                                                   {}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  auto entry = box.read(box.autostart_entry());
  ASSERT_TRUE(entry);
  // Followed by " --resume", which shows that what follows the quoted program is kept.
  EXPECT_NE(entry->find("\nExec=" + GetParam().exec + " --resume\n"), std::string::npos) << *entry;
}

// Glob characters pass through unchanged; each backslash in the program appears as four on the
// Exec line.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegStandIn,
    ::testing::Values(RegProgram{"Plain", "/opt/tolvanger", "\"/opt/tolvanger\""},
                      RegProgram{"Brackets", "/opt/app[1]/tolvanger", "\"/opt/app[1]/tolvanger\""},
                      RegProgram{"StarAndQuestionMark", "/opt/*/tol?anger", "\"/opt/*/tol?anger\""},
                      RegProgram{"Backslash", "/opt/a\\b/tolvanger", "\"/opt/a\\\\\\\\b/tolvanger\""},
                      RegProgram{"Everything", "/o [x]*?\\", "\"/o [x]*?\\\\\\\\\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
