/*
 * Tests the setup commands registered on a ShellHarness table, and the SetupRunner behind them,
 * using test steps whose behaviour each test sets. test_step builds a SetupStep whose callbacks
 * read a Behaviour by reference, so a test can change behaviour[i] after registration and the next
 * call sees it. Calls go through h.call, and the host records events and the reply in order. Tests
 * compare that stream, the returned state JSON and the state that SetupState saves. Covered cases:
 * streaming order, a table of run outcomes, argument errors, a held run claim, reboot flags,
 * unreadable configuration, missing or corrupt state, check-all, reset and user configuration.
 */
#include <gtest/gtest.h>

#include "core/setup/runner.hpp"
#include "core/setup/wsl_script.hpp"
#include "desktop/commands/commands.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace {

using tv::setup::SetupState;
using tv::setup::SetupStepId;
using tv::setup::StepStatus;
using tv::shell::Json;
using tv::testing::Received;

// What a test step does; shared by the steps that the factory builds.
struct Behaviour {
  bool complete = false;  // is_complete answers this
  std::string script;     // run: this script through run_wsl_script (none: success)
  bool verify = true;     // verify answers this
  // needs_reboot answers this.
  bool reboot = false;
  // When set, each call of run adds one here, so a test can tell whether the step ran at all.
  int* runs = nullptr;
};

// A step that does what `b` says, read when the operation is called.
tv::setup::SetupStep test_step(SetupStepId id, const Behaviour& b) {
  // Each lambda captures b by reference, so the Behaviour must outlive the step. The fixture's
  // array does.
  return {.id = id,
          .name = "test",
          .description = "test step",
          .needs_reboot = [&b] { return b.reboot; },
          .is_complete = [&b](const std::string&) -> tv::Result<bool> { return b.complete; },
          .run = [&b](const std::string& distro, const tv::setup::StepOutputSender& sender) -> tv::Result<void> {
            if (b.runs) ++*b.runs;
            // An empty script counts as success without starting wsl at all.
            if (b.script.empty()) return {};
            return tv::setup::run_wsl_script(distro, b.script, sender);
          },
          .verify = [&b](const std::string&) -> tv::Result<bool> { return b.verify; }};
}

class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    box.distro("Ubuntu");
    tv::register_setup_commands(h.table, test_steps());
  }
  tv::setup::StepList test_steps() {
    tv::setup::StepList steps;
    // The index is the step id's numeric value, in kAllSteps order. So behaviour[0] is enable_wsl,
    // [3] cuda_toolkit, [4] llama_cpp and [7] wsl_config.
    for (auto id : tv::setup::kAllSteps) steps.push_back(test_step(id, behaviour[std::size_t(id)]));
    return steps;
  }

  Json call_ok(const std::string& cmd, Json args = Json::object()) {
    // Clearing first leaves only this call's events and reply for the checks that follow.
    h.host.received.clear();
    auto r = h.call(cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    return r.value;
  }
  std::vector<Received> events() const {
    std::vector<Received> out;
    for (const auto& r : h.host.received)
      if (r.kind == Received::event) out.push_back(r);
    return out;
  }
  static Json status_event(const char* step, const char* status, Json error = nullptr) {
    // The payload of a setup-step-status event; error is null unless given.
    return Json{{"step_id", step}, {"status", status}, {"error", error}};
  }

  tv::testing::WslMachine box;
  tv::testing::ShellHarness h;
  // One behaviour per step, all at their defaults: not complete, no script, verify true.
  std::array<Behaviour, 8> behaviour{};
};

TEST_F(SetupCommands, RunStreamsEveryLineBeforeTheFinalStatusAndBothBeforeTheReply) {
  // Through a wsl.exe that hands the pipes straight to bash: each stream
  // carries far more than a pipe holds (about 180 KB), so the run only ends
  // when both are read while the script runs.
  box.prepend_path(std::filesystem::path(TV_TESTS_DIR) / "doubles" / "streaming-wsl");
  constexpr std::size_t kLines = 20000;
  behaviour[3].script = "seq -f 'out%g' 1 20000; seq -f 'err%g' 1 20000 >&2";
  auto state = call_ok("run_setup_step", {{"stepId", "cuda_toolkit"}});
  const auto& got = h.host.received;
  // 1 running event, 2 × 20000 output events, 1 completed event, then the reply: 40003 entries in
  // all.
  ASSERT_EQ(got.size(), 1u + 2 * kLines + 1u + 1u);
  EXPECT_EQ(got.front().name, "setup-step-status");
  EXPECT_EQ(got.front().payload, status_event("cuda_toolkit", "running"));
  std::size_t out = 0, err = 0;
  for (std::size_t i = 1; i <= 2 * kLines; ++i) {
    ASSERT_EQ(got[i].name, "setup-step-output");
    const auto& p = got[i].payload;
    ASSERT_EQ(p["step_id"], "cuda_toolkit");
    const bool is_error = p["is_error"].get<bool>();
    // The two streams may interleave freely, but within each stream the numbers must rise by one
    // from 1.
    ASSERT_EQ(p["line"], (is_error ? "err" : "out") + std::to_string(is_error ? ++err : ++out));
  }
  EXPECT_EQ(out, kLines);
  EXPECT_EQ(err, kLines);
  EXPECT_EQ(got[2 * kLines + 1].payload, status_event("cuda_toolkit", "completed"));
  EXPECT_EQ(got[2 * kLines + 2].kind, Received::reply);
  EXPECT_EQ(state["steps"]["cuda_toolkit"]["status"], "completed");
  // One run counts as one attempt, and running sets started_at.
  EXPECT_EQ(state["steps"]["cuda_toolkit"]["attempts"], 1);
  EXPECT_TRUE(state["started_at"].is_string());
}

TEST_F(SetupCommands, TheRunnerReportsTheRunThroughTheSinkItIsGiven) {
  // No window and no shell: core's own sink is all the runner needs.
  behaviour[4].script = "echo one; echo two";
  std::vector<std::pair<std::string, Json>> got;
  const tv::EventSink sink = [&got](std::string_view name, Json payload) {
    got.emplace_back(std::string(name), std::move(payload));
  };
  // The runner is built straight from a distribution name and the steps, with no command table.
  auto runner = tv::setup::SetupRunner::create("Ubuntu", test_steps());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->run_step_reporting(SetupStepId::llama_cpp, sink));
  const auto line = [](const char* text) {
    return std::pair<std::string, Json>{"setup-step-output",
                                        {{"step_id", "llama_cpp"}, {"line", text}, {"is_error", false}}};
  };
  // The sink sees exactly the running event, one output event per line, then the final status, in
  // that order.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, Json>>{{"setup-step-status", status_event("llama_cpp", "running")},
                                                       line("one"),
                                                       line("two"),
                                                       {"setup-step-status", status_event("llama_cpp", "completed")}}));
  EXPECT_EQ(runner->state().find(SetupStepId::llama_cpp)->status, StepStatus::completed);
}

struct Outcome {
  const char* name;
  Behaviour b;
  const char* status;
  Json error;
  unsigned attempts;
  // Whether any output events come between the running event and the final one.
  bool output;
};

class SetupRunOutcomes : public SetupCommands, public ::testing::WithParamInterface<Outcome> {};

TEST_P(SetupRunOutcomes, FinalEventReplyAndFileAgree) {
  const auto& c = GetParam();
  behaviour[7] = c.b;
  // Every case runs wsl_config, whose behaviour the case supplies.
  auto state = call_ok("run_setup_step", {{"stepId", "wsl_config"}});
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().payload, status_event("wsl_config", "running"));
  EXPECT_EQ(ev.back().payload, status_event("wsl_config", c.status, c.error));
  EXPECT_EQ(ev.size() > 2, c.output);
  const auto& rec = state["steps"]["wsl_config"];
  EXPECT_EQ(rec["status"], c.status);
  EXPECT_EQ(rec["error"], c.error);
  EXPECT_EQ(rec["attempts"], c.attempts);
  // A step found already complete is not run, so it counts no attempt and leaves started_at null.
  EXPECT_EQ(state["started_at"].is_null(), c.attempts == 0);
  auto disk = SetupState::load();
  ASSERT_TRUE(disk);
  // The state saved to disk must equal the state in the reply.
  EXPECT_EQ(Json::parse(disk->to_json_text()), state);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupRunOutcomes,
    ::testing::Values(
        Outcome{"already_complete", {.complete = true}, "completed", nullptr, 0, false},
        Outcome{"exit_1", {.script = "echo working\nexit 1"}, "failed", "Command exited with code 1", 1, true},
        Outcome{"exit_3", {.script = "exit 3"}, "failed", "Command exited with code 3", 1, false},
        Outcome{"verify_false", {.verify = false}, "failed", "Step executed but verification failed", 1, false},
        Outcome{"verified", {.script = "echo ok"}, "completed", nullptr, 1, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SetupCommands, CudaToolkitIsRefusedNamingTheValueAndTheEightIds) {
  // Step ids are matched exactly: a differently cased name is refused before any event, and no
  // state file is created.
  auto r = h.call("run_setup_step", Json{{"stepId", "CudaToolkit"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "invalid args `stepId` for command `run_setup_step`: unknown variant `CudaToolkit`, expected one of "
            "`enable_wsl`, `system_packages`, `gpu_verification`, `cuda_toolkit`, `llama_cpp`, `comfy_ui`, "
            "`orchestrator`, `wsl_config`");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(std::filesystem::exists(SetupState::path()));
}

TEST_F(SetupCommands, ASecondRunWhileOneRunsIsRefusedAndChangesNothing) {
  int runs = 0;
  behaviour[1].runs = &runs;
  {
    // Another run holds the claim for as long as it runs.
    auto running = tv::setup::try_claim_step_run();
    ASSERT_TRUE(running.owns_lock());
    h.host.received.clear();
    auto r = h.call("run_setup_step", Json{{"stepId", "system_packages"}});
    EXPECT_FALSE(r.ok);
    // The refused call sends no event, does not run the step, and leaves the step pending.
    EXPECT_EQ(r.error, tv::setup::kStepAlreadyRunning);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(call_ok("get_setup_state")["steps"]["system_packages"]["status"], "pending");
  }
  // Once it has ended the step runs as usual.
  EXPECT_EQ(call_ok("run_setup_step", {{"stepId", "system_packages"}})["steps"]["system_packages"]["status"],
            "completed");
  EXPECT_EQ(runs, 1);
}

TEST_F(SetupCommands, RebootRequestIsSetButNeverClearedByARun) {
  behaviour[0].reboot = true;
  // A step whose needs_reboot is true sets pending_reboot.
  EXPECT_EQ(call_ok("run_setup_step", {{"stepId", "enable_wsl"}})["pending_reboot"], true);
  behaviour[0].reboot = false;
  // A later run that needs no reboot does not clear the flag.
  EXPECT_EQ(call_ok("run_setup_step", {{"stepId", "enable_wsl"}})["pending_reboot"], true);
}

TEST_F(SetupCommands, UnreadableConfigurationAnswersTheStoredStateWithoutEvents) {
  auto st = SetupState::fresh();
  st.pending_reboot = true;
  ASSERT_TRUE(st.save());
  // A config.json that cannot be read makes run_setup_step answer the stored state unchanged. It
  // sends no event and does not run the step.
  box.write(box.app_data() / "config.json", "garbage");
  int runs = 0;
  behaviour[7].runs = &runs;
  auto state = call_ok("run_setup_step", {{"stepId", "wsl_config"}});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(state, Json::parse(st.to_json_text()));
  EXPECT_EQ(runs, 0);
}

TEST_F(SetupCommands, AStoredStateWithoutTheStepFailsTheRunAndItsFinalEventAlike) {
  auto st = SetupState::fresh();
  // Drops the last entry, wsl_config.
  st.steps.pop_back();  // no wsl_config
  ASSERT_TRUE(st.save());
  const auto before = box.read(SetupState::path());
  int runs = 0;
  behaviour[7].runs = &runs;
  auto r = h.call("run_setup_step", Json{{"stepId", "wsl_config"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "step ID must exist in state");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev.front().payload, status_event("wsl_config", "running"));
  // The call fails, yet the running event is sent and then a failed event carrying the same text
  // as the reply.
  EXPECT_EQ(ev.back().payload, status_event("wsl_config", "failed", "step ID must exist in state"));
  EXPECT_EQ(runs, 0);
  // The stored file stays byte for byte as it was.
  EXPECT_EQ(box.read(SetupState::path()), before);
}

TEST_F(SetupCommands, CorruptStateRefusesTheRunWithTheRunnersText) {
  box.write(SetupState::path(), "{");
  auto r = h.call("run_setup_step", Json{{"stepId", "wsl_config"}});
  ASSERT_FALSE(r.ok);
  // rfind(..., 0) == 0 checks a prefix: the runner's text followed by the start of the parser's
  // message.
  EXPECT_EQ(r.error.rfind(
                "Failed to create setup runner: syntax error while parsing object key - unexpected end of input", 0),
            0u)
      << r.error;
  // The corrupt file is not overwritten.
  EXPECT_EQ(box.read(SetupState::path()), "{");
}

TEST_F(SetupCommands, CheckAllAsksOnlyOpenStepsAndFinishesTheSetup) {
  auto st = SetupState::fresh();
  // Starts with every step failed, except step 0, which is completed, and step 1, which is
  // running.
  for (auto& [id, s] : st.steps) s.status = StepStatus::failed;
  st.steps[0].second.status = StepStatus::completed;
  st.steps[1].second.status = StepStatus::running;  // interrupted: failed on load
  st.pending_reboot = true;
  ASSERT_TRUE(st.save());
  for (auto& b : behaviour) b.complete = true;
  // Step 0 is already completed, so it is not asked. It stays completed even though its
  // is_complete answers false.
  behaviour[0].complete = false;  // completed already: not asked again
  auto state = call_ok("check_all_setup_steps");
  EXPECT_TRUE(events().empty());
  for (auto id : tv::setup::kAllSteps)
    EXPECT_EQ(state["steps"][std::string(tv::setup::step_name(id))]["status"], "completed") << tv::setup::step_name(id);
  // Check-all sends no events, clears pending_reboot once every step is complete, and sets
  // completed_at.
  EXPECT_EQ(state["pending_reboot"], false);
  EXPECT_TRUE(state["completed_at"].is_string());
  EXPECT_EQ(Json::parse(SetupState::load()->to_json_text()), state);
}

TEST_F(SetupCommands, ResetStepKeepsTimesAndAttempts) {
  call_ok("run_setup_step", {{"stepId", "llama_cpp"}});
  auto before = call_ok("get_setup_state")["steps"]["llama_cpp"];
  // The step id is given here as an object keyed by the id with a null value.
  auto state = call_ok("reset_setup_step", {{"stepId", {{"llama_cpp", nullptr}}}});
  auto after = state["steps"]["llama_cpp"];
  EXPECT_EQ(after["status"], "pending");
  // Reset puts the status back to pending but keeps the attempt count and both times.
  EXPECT_EQ(after["attempts"], before["attempts"]);
  EXPECT_EQ(after["started_at"], before["started_at"]);
  EXPECT_EQ(after["completed_at"], before["completed_at"]);
}

TEST_F(SetupCommands, UserConfigIsStoredWholeAndShownByGetSetupState) {
  EXPECT_EQ(
      call_ok("set_setup_user_config", {{"userConfig", {{"models_dir", "D:\\models"}, {"wsl_distro", "Ubuntu"}}}}),
      nullptr);
  EXPECT_EQ(call_ok("get_setup_state")["user_config"], (Json{{"models_dir", "D:\\models"}, {"wsl_distro", "Ubuntu"}}));
  // Null values are accepted and read back as null.
  call_ok("set_setup_user_config", {{"userConfig", {{"models_dir", nullptr}, {"wsl_distro", nullptr}}}});
  EXPECT_EQ(call_ok("get_setup_state")["user_config"], (Json{{"models_dir", nullptr}, {"wsl_distro", nullptr}}));
  // An array is read positionally, so one element against the two fields is refused.
  auto bad = h.call("set_setup_user_config", Json{{"userConfig", Json::array({nullptr})}});
  EXPECT_EQ(bad.error,
            "invalid args `userConfig` for command `set_setup_user_config`: invalid length 1, expected struct "
            "SetupUserConfig with 2 elements");
}

TEST_F(SetupCommands, GetSetupStateAnswersTheLoadError) {
  // A state file lacking "steps" makes get_setup_state fail with the load error, including its
  // position.
  box.write(SetupState::path(), R"({"version":1})");
  auto r = h.call("get_setup_state");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "missing field `steps` at line 1 column 13");
}

}  // namespace
