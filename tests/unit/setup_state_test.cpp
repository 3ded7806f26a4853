#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/setup/state.hpp"
#include "core/util/rfc3339.hpp"
#include "support/wsl_machine.hpp"

namespace {

using nlohmann::json;
using tv::setup::SetupState;
using tv::setup::SetupStepId;
using tv::setup::SetupUserConfig;
using tv::setup::StepState;
using tv::setup::StepStatus;

constexpr const char* kFreshReply =
    R"({"version":1,"started_at":null,"completed_at":null,"steps":{)"
    R"("enable_wsl":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("system_packages":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("gpu_verification":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("cuda_toolkit":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("llama_cpp":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("comfy_ui":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("orchestrator":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0},)"
    R"("wsl_config":{"status":"pending","error":null,"started_at":null,"completed_at":null,"attempts":0}},)"
    R"("pending_reboot":false,"user_config":{"models_dir":null,"wsl_distro":"Ubuntu"}})";

// Loading with no file on disk yields the fresh state and does not create the file, so a read
// alone never leaves a file behind.
TEST(SetupStateFile, MissingFileGivesFreshStateAndWritesNothing) {
  tv::testing::WslMachine box;
  auto st = SetupState::load();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->to_json_text(), kFreshReply);
  EXPECT_FALSE(std::filesystem::exists(SetupState::path()));
  EXPECT_EQ(SetupState::path(), box.app_data() / "setup-state.json");
}

TEST(SetupStateFile, FirstSaveMakesTheApplicationDataFolderPrivate) {
  tv::testing::WslMachine box;
  ASSERT_FALSE(std::filesystem::exists(box.app_data()));
  // A mask of 022 would leave a new folder at 0755, so a 0700 result shows that `save` sets the
  // mode itself. The mask is restored before any assertion, because a failing `ASSERT` returns at
  // once and would leave it set for later tests.
  const mode_t old_mask = ::umask(022);
  auto saved = SetupState::fresh().save();
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message();
  // Masking with `perms::all` drops the set-id and sticky bits so that only the nine access bits
  // are compared.
  EXPECT_EQ(std::filesystem::status(box.app_data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
}

TEST(SetupStateFile, SavedFileHasTheFixedFormAndLoadsBack) {
  tv::testing::WslMachine box;
  auto st = SetupState::fresh();
  // Keeping only the first pair (enable_wsl) shows that `save` writes just the steps the vector
  // holds, in its order.
  st.steps.resize(1);
  st.steps[0].second.error = "a \"quoted\" \\ tab\t unit\x1f del\x7f é";
  st.started_at = "2025-03-01T14:05:09.250+01:00";
  ASSERT_TRUE(st.save());
  const std::string expected = R"({
  "version": 1,
  "started_at": "2025-03-01T14:05:09.250+01:00",
  "completed_at": null,
  "steps": {
    "enable_wsl": {
      "status": "pending",
      "error": "a \"quoted\" \\ tab\t unit\u001f del)"
                               "\x7f"
                               R"( é",
      "started_at": null,
      "completed_at": null,
      "attempts": 0
    }
  },
  "pending_reboot": false,
  "user_config": {
    "models_dir": null,
    "wsl_distro": "Ubuntu"
  }
})";
  EXPECT_EQ(box.read(SetupState::path()), expected);
  auto back = SetupState::load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, st);
  // Replaced through a temporary file that does not stay behind.
  EXPECT_FALSE(std::filesystem::exists(box.app_data() / "setup-state.json.tmp"));

  // An empty step map is written as `{}` on the same line as its key, not as an opened block.
  SetupState empty = st;
  empty.steps.clear();
  ASSERT_TRUE(empty.save());
  EXPECT_NE(box.read(SetupState::path())->find("\"steps\": {},"), std::string::npos);
}

struct ReadCase {
  const char* name;
  std::string text;
  // Compared as a whole, so the line and column the reader reports are part of what is tested.
  std::string error;  // the whole message, position included
};

// The prefix up to `"enable_wsl":` is 35 characters, so the body starts at column 36. For
// `{"attempts":1}` (14 characters) the error column 49 is the record's closing brace.
// `user_config` is left empty and the step has no time fields, so only the field each case removes
// makes it fail.
std::string step_rec(const std::string& body) {
  return R"({"version":1,"steps":{"enable_wsl":)" + body + R"(},"pending_reboot":false,"user_config":{}})";
}

class SetupStateReadErrors : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SetupStateReadErrors, AnswerTheReadersTextAndLeaveTheFileAlone) {
  tv::testing::WslMachine box;
  const auto& c = GetParam();
  box.write(SetupState::path(), c.text);
  auto st = SetupState::load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  EXPECT_EQ(box.read(SetupState::path()), c.text);
}

// The order in which the reader lists the known step ids, the same order as the fresh state.
const std::string kSteps =
    "`enable_wsl`, `system_packages`, `gpu_verification`, `cuda_toolkit`, `llama_cpp`, "
    "`comfy_ui`, `orchestrator`, `wsl_config`";

// The columns point where the reader stopped. In "trailing" the object is 64 characters, then a
// space, so `x` is column 66. In "missing_version" the 52-character object is reported at its
// closing brace. Arrays are read by position: six fields for the state and five for a step. A
// shorter array fails at its closing bracket. A longer one, such as "long_array", fails at column
// 25, the comma after the sixth element.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupStateReadErrors,
    ::testing::Values(
        ReadCase{
            "empty", "",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
            "column 1"},
        ReadCase{"torn", "{\n  \"version\": 1,\n  \"ste",
                 "syntax error while parsing object key - invalid string: missing closing quote; expected string "
                 "literal at line 3 column 7"},
        ReadCase{"trailing", R"({"version":1,"steps":{},"pending_reboot":false,"user_config":{}} x)",
                 "trailing characters at line 1 column 66"},
        ReadCase{"missing_status", step_rec(R"({"attempts":1})"), "missing field `status` at line 1 column 49"},
        ReadCase{"missing_attempts", step_rec(R"({"status":"pending"})"),
                 "missing field `attempts` at line 1 column 55"},
        ReadCase{"missing_version", R"({"steps":{},"pending_reboot":false,"user_config":{}})",
                 "missing field `version` at line 1 column 52"},
        ReadCase{"duplicate", step_rec(R"({"status":"pending","status":"failed","attempts":0})"),
                 "duplicate field `status` at line 1 column 64"},
        ReadCase{"unknown_step", R"({"version":1,"steps":{"CudaToolkit":{}}})",
                 "unknown variant `CudaToolkit`, expected one of " + kSteps + " at line 1 column 36"},
        ReadCase{"unknown_status", step_rec(R"({"status":"done","attempts":0})"),
                 "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, `skipped` "
                 "at line 1 column 51"},
        ReadCase{"short_array", R"([1,null,null,{}])",
                 "invalid length 4, expected struct SetupState with 6 elements at line 1 column 16"},
        ReadCase{"short_step_array", step_rec(R"(["pending",null])"),
                 "invalid length 2, expected struct StepState with 5 elements at line 1 column 51"},
        ReadCase{"long_array", R"([1,null,null,{},false,{},7])", "trailing characters at line 1 column 25"},
        ReadCase{"wrong_type", step_rec(R"({"status":"pending","attempts":"1"})"),
                 "invalid type: string \"1\", expected u32 at line 1 column 69"},
        ReadCase{"negative", step_rec(R"({"status":"pending","attempts":-1})"),
                 "invalid value: integer `-1`, expected u32 at line 1 column 68"},
        ReadCase{"not_object", "true", "invalid type: boolean `true`, expected struct SetupState at line 1 column 4"}),
    [](const auto& info) { return info.param.name; });

TEST(SetupStateFile, ReadingRulesKeepOrderMergeDuplicatesAndDropUnknownKeys) {
  tv::testing::WslMachine box;
  // The version 7 is accepted without a check. Unknown keys, a step given as a five-element array,
  // a status written as a one-key object, and whitespace after the closing brace are all accepted.
  // The duplicate `wsl_config` takes the later record's values but keeps the place where it first
  // appeared.
  box.write(SetupState::path(), R"({"extra":[1,{"a":null}],"version":7,"steps":{
      "wsl_config":{"status":"skipped","attempts":2,"junk":true},
      "enable_wsl":["completed","e",null,"t",1],
      "wsl_config":{"status":{"failed":null},"error":"second","attempts":3}},
    "pending_reboot":true,"user_config":["D:\\m",null]}  )");
  auto st = SetupState::load();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->version, 7u);
  ASSERT_EQ(st->steps.size(), 2u);
  EXPECT_EQ(st->steps[0].first, SetupStepId::wsl_config);
  EXPECT_EQ(st->steps[0].second, (StepState{StepStatus::failed, "second", {}, {}, 3}));
  EXPECT_EQ(st->steps[1].second, (StepState{StepStatus::completed, "e", {}, "t", 1}));
  EXPECT_EQ(st->user_config, (SetupUserConfig{"D:\\m", {}}));
  ASSERT_TRUE(st->save());
  auto text = *box.read(SetupState::path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("junk"), std::string::npos);
  // Saving keeps the order the steps were loaded in, not the order of the step ids.
  EXPECT_LT(text.find("wsl_config"), text.find("enable_wsl"));
}

// A step that the file shows as running is turned into a failed step with an "Interrupted" error
// when it is loaded. Its start time and attempt count are kept, and the file itself is not
// rewritten.
TEST(SetupStateFile, RunningStepLoadsAsInterruptedWhileTheFileStillSaysRunning) {
  tv::testing::WslMachine box;
  auto st = SetupState::fresh();
  // Index 3 of the fresh step list is cuda_toolkit.
  auto& cuda = st.steps[3].second;
  cuda = StepState{StepStatus::running, {}, "2025-01-01T00:00:00+00:00", {}, 2};
  ASSERT_TRUE(st.save());
  auto loaded = SetupState::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->find(SetupStepId::cuda_toolkit),
            (StepState{StepStatus::failed, "Interrupted — please retry", "2025-01-01T00:00:00+00:00", {}, 2}));
  EXPECT_NE(box.read(SetupState::path())->find("\"running\""), std::string::npos);

  // A run that this process still owns is not an interrupted one.
  tv::setup::LiveStepRun live(SetupStepId::cuda_toolkit);
  // While `live` is in scope, load leaves the step marked as running.
  EXPECT_EQ(SetupState::load()->find(SetupStepId::cuda_toolkit)->status, StepStatus::running);
}

TEST(SetupStateOps, MutatorsKeepWhatTheyShould) {
  auto st = SetupState::fresh();
  const auto id = SetupStepId::llama_cpp;
  // Each `mark_running` adds one attempt and clears the error. The run–fail–run order here ends
  // with 2 attempts and no error.
  ASSERT_TRUE(st.mark_running(id));
  ASSERT_TRUE(st.mark_failed(id, "boom"));
  ASSERT_TRUE(st.mark_running(id));
  const StepState* s = st.find(id);
  EXPECT_EQ(s->attempts, 2u);
  EXPECT_FALSE(s->error);
  const auto started = s->started_at;
  ASSERT_TRUE(st.mark_failed(id, "again"));
  // Completing a step clears the error left by `mark_failed`, sets `completed_at`, and keeps the
  // `started_at` from the last run. `s` still points into the same vector because no step has been
  // added or removed.
  ASSERT_TRUE(st.mark_completed(id));
  EXPECT_FALSE(s->error);
  EXPECT_EQ(s->started_at, started);
  ASSERT_TRUE(s->completed_at);
  // A reset sets only the status back to pending. The attempt count and both times stay as they
  // were.
  ASSERT_TRUE(st.reset_step(id));
  EXPECT_EQ(s->status, StepStatus::pending);
  EXPECT_EQ(s->attempts, 2u);
  EXPECT_EQ(s->started_at, started);
  EXPECT_TRUE(s->completed_at);

  // With enable_wsl removed, a mutator fails with an error instead of adding the step.
  st.steps.erase(st.steps.begin());
  auto missing = st.mark_running(SetupStepId::enable_wsl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "step ID must exist in state");
}

// `all_done` treats skipped as done and failed as not done. For an empty map it returns true,
// since there is no step left to finish.
TEST(SetupStateOps, AllDoneCountsSkippedAndAnEmptyMap) {
  auto st = SetupState::fresh();
  EXPECT_FALSE(st.all_done());
  for (auto& [id, s] : st.steps) s.status = StepStatus::completed;
  st.steps[2].second.status = StepStatus::skipped;
  EXPECT_TRUE(st.all_done());
  st.steps[5].second.status = StepStatus::failed;
  EXPECT_FALSE(st.all_done());
  st.steps.clear();
  EXPECT_TRUE(st.all_done());
}

struct StampCase {
  long long unix_ns;
  int offset_min;
  const char* text;
};

class Rfc3339 : public ::testing::TestWithParam<StampCase> {};

// The fraction is printed only when it is not zero, in groups of 3, 6 or 9 digits. 250000000 ns
// gives ".250", 1000 ns gives ".000001" and 1 ns gives nine digits. An offset of 330 minutes gives
// "+05:30". In the last row, midnight UTC at −60 minutes falls on the day before.
TEST_P(Rfc3339, FractionOnlyWhenNonZeroAndAlwaysANumericOffset) {
  const auto& c = GetParam();
  const tv::time::SysNanos t{std::chrono::nanoseconds(c.unix_ns)};
  EXPECT_EQ(tv::time::format_rfc3339(t, std::chrono::minutes(c.offset_min)), c.text);
}

// 1740834309 = 2025-03-01T13:05:09Z
INSTANTIATE_TEST_SUITE_P(Table, Rfc3339,
                         ::testing::Values(StampCase{1740834309'000000000LL, 60, "2025-03-01T14:05:09+01:00"},
                                           StampCase{1740834309'250000000LL, 60, "2025-03-01T14:05:09.250+01:00"},
                                           StampCase{1740834309'000001000LL, 0, "2025-03-01T13:05:09.000001+00:00"},
                                           StampCase{1740834309'000000001LL, -300,
                                                     "2025-03-01T08:05:09.000000001-05:00"},
                                           StampCase{1740834309'120000000LL, 330, "2025-03-01T18:35:09.120+05:30"},
                                           StampCase{1740787200'000000000LL, -60, "2025-02-28T23:00:00-01:00"}));

TEST(Rfc3339, LocalTimeHasTheSameShape) {
  const std::string now = tv::time::now_rfc3339();
  // 25 is the shortest form, "YYYY-MM-DDTHH:MM:SS+HH:MM", with no fraction.
  ASSERT_GE(now.size(), 25u);
  EXPECT_EQ(now[10], 'T');
  const std::string off = now.substr(now.size() - 6);
  EXPECT_TRUE(off[0] == '+' || off[0] == '-') << now;
  EXPECT_EQ(off[3], ':');
}

TEST(SetupArgs, StepIdAndUserConfigReaders) {
  // A step id is read as every named enumeration is.
  const auto step_id_from_arg = [](const json& v) { return tv::json_record::read_value<SetupStepId>(v); };
  EXPECT_EQ(step_id_from_arg(json("cuda_toolkit")), SetupStepId::cuda_toolkit);
  // A step id can be a plain string or a one-key object whose value is null. An object with a
  // non-null value, or a number, is rejected.
  EXPECT_EQ(step_id_from_arg(json::parse(R"({"cuda_toolkit":null})")), SetupStepId::cuda_toolkit);
  EXPECT_EQ(step_id_from_arg(json("CudaToolkit")).error(), "unknown variant `CudaToolkit`, expected one of " + kSteps);
  EXPECT_FALSE(step_id_from_arg(json(3)));
  EXPECT_FALSE(step_id_from_arg(json::parse(R"({"cuda_toolkit":1})")));

  // Missing or null fields give the default config. As an array, exactly two elements are needed,
  // and too few and too many are reported with different wording.
  EXPECT_EQ(SetupUserConfig::from_arg(json::parse(R"({"models_dir":null})")), (SetupUserConfig{}));
  EXPECT_EQ(SetupUserConfig::from_arg(json::parse(R"(["D:\\m","Ubuntu"])")), (SetupUserConfig{"D:\\m", "Ubuntu"}));
  EXPECT_EQ(SetupUserConfig::from_arg(json::parse("[null]")).error(),
            "invalid length 1, expected struct SetupUserConfig with 2 elements");
  EXPECT_EQ(SetupUserConfig::from_arg(json::parse("[null,null,null]")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(SetupUserConfig::from_arg(json::parse(R"({"wsl_distro":5})")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(SetupUserConfig::from_arg(json("x")).error(),
            "invalid type: string \"x\", expected struct SetupUserConfig");
}

}  // namespace
