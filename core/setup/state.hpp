#pragma once
// How far setup has got with its steps, kept in "setup-state.json" in
// the application-data folder. Every command loads its own copy, changes it
// and saves it whole; nothing is cached between commands.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::setup {

// The steps, in step order, one row each: the id, whose spelling is the form
// written in files, replies and event payloads ("enable_wsl"), and the display
// name that log records and error texts use ("EnableWsl"). The enumeration,
// its count and both name lists come from this list; what a step is and does
// is in its own file in core/setup/steps.
// clang-format off
#define TV_SETUP_STEPS(row)                 \
  row(enable_wsl, "EnableWsl")              \
  row(system_packages, "SystemPackages")    \
  row(gpu_verification, "GpuVerification") \
  row(cuda_toolkit, "CudaToolkit")          \
  row(llama_cpp, "LlamaCpp")                \
  row(comfy_ui, "ComfyUi")                  \
  row(orchestrator, "Orchestrator")         \
  row(wsl_config, "WslConfig")
// clang-format on

// The value is the step's index.
enum class SetupStepId : std::uint8_t {
#define TV_STEP_ENUMERATOR(id, display) id,
  TV_SETUP_STEPS(TV_STEP_ENUMERATOR)
#undef TV_STEP_ENUMERATOR
};

inline constexpr std::array kAllSteps = {
#define TV_STEP_VALUE(id, display) SetupStepId::id,
    TV_SETUP_STEPS(TV_STEP_VALUE)
#undef TV_STEP_VALUE
};

inline constexpr std::size_t kStepCount = kAllSteps.size();

// "enable_wsl": the form written in files, replies and event payloads.
[[nodiscard]] std::string_view step_name(SetupStepId id);
// "EnableWsl": the form that log records and error texts use.
[[nodiscard]] std::string_view step_display_name(SetupStepId id);
[[nodiscard]] std::optional<SetupStepId> step_from_name(std::string_view name);

enum class StepStatus : std::uint8_t { pending, running, completed, failed, skipped };

[[nodiscard]] std::string_view status_name(StepStatus s);

struct StepState {
  StepStatus status = StepStatus::pending;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::uint32_t attempts = 0;

  [[nodiscard]] static const json_record::Table<StepState>& record_table();
  friend bool operator==(const StepState&, const StepState&) = default;
};

struct SetupUserConfig {
  std::optional<std::string> models_dir;
  std::optional<std::string> wsl_distro;

  [[nodiscard]] static const json_record::Table<SetupUserConfig>& record_table();
  // Reads the command argument (an object or a two-element array); the error
  // is the reader's reason, which the dispatcher wraps with the argument name.
  static std::expected<SetupUserConfig, std::string> from_arg(const tv::Json& v) { return record_table().read_arg(v); }

  friend bool operator==(const SetupUserConfig&, const SetupUserConfig&) = default;
};

// The text of a step that was found running with no live run behind it.
inline constexpr std::string_view kInterrupted = "Interrupted — please retry";
// The answer when an operation names a step that the state does not hold.
inline constexpr std::string_view kMissingStep = "step ID must exist in state";

inline constexpr std::string_view kStateFileName = "setup-state.json";

struct SetupState {
  std::uint32_t version = 1;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  // An ordered map: the order is the file's (a fresh state's is step order).
  std::vector<std::pair<SetupStepId, StepState>> steps;
  bool pending_reboot = false;
  SetupUserConfig user_config;

  [[nodiscard]] static const json_record::Table<SetupState>& record_table();
  [[nodiscard]] static std::filesystem::path path();
  // Every step pending, the distribution "Ubuntu"; writes nothing.
  [[nodiscard]] static SetupState fresh();
  // A missing file gives a fresh state; an unreadable or ill-formed one is an
  // error (the system's text, or the reader's with " at line L column C") and
  // the file is left as it is. Steps found running that no live run owns come
  // back failed with kInterrupted (in memory only).
  [[nodiscard]] static Result<SetupState> load();
  // Writes the whole file through a temporary file renamed into place.
  [[nodiscard]] Result<void> save() const;

  // Parses the file's text (the position suffix included in errors).
  [[nodiscard]] static Result<SetupState> parse(std::string_view text);
  // The file form: two-space indentation, every key written, no final newline.
  [[nodiscard]] std::string to_file_text() const;
  // The reply form: the same object, compact.
  [[nodiscard]] std::string to_json_text() const;
  // The object itself, keys in field order (the steps in the map's order).
  [[nodiscard]] tv::Json to_json() const;

  // The record of `id`, or nullptr when the state lacks it.
  [[nodiscard]] StepState* find(SetupStepId id);
  [[nodiscard]] const StepState* find(SetupStepId id) const;
  // Like find(), with kMissingStep as the error.
  [[nodiscard]] Result<StepState*> step(SetupStepId id);

  // The mutators change this copy only; each fails with kMissingStep when
  // the state lacks the step.
  [[nodiscard]] Result<void> reset_step(SetupStepId id);
  [[nodiscard]] Result<void> mark_running(SetupStepId id);
  [[nodiscard]] Result<void> mark_completed(SetupStepId id);
  [[nodiscard]] Result<void> mark_failed(SetupStepId id, std::string error);

  // Every step completed or skipped (true for an empty map).
  [[nodiscard]] bool all_done() const;

  friend bool operator==(const SetupState&, const SetupState&) = default;
};

// Marks a step as run by a live command in this process for as long as it
// lives, so that a load elsewhere meanwhile does not take the step's
// "running" for the trace of a run cut off by the end of the process.
class LiveStepRun {
 public:
  explicit LiveStepRun(SetupStepId id);
  LiveStepRun(const LiveStepRun&) = delete;
  LiveStepRun& operator=(const LiveStepRun&) = delete;
  ~LiveStepRun();

  [[nodiscard]] static bool is_live(SetupStepId id);

 private:
  SetupStepId id_;
};

}  // namespace tv::setup

template <>
struct tv::json_record::EnumNames<tv::setup::SetupStepId> {
  using enum tv::setup::SetupStepId;
  static constexpr std::string_view type = "SetupStepId";
  static constexpr std::pair<std::string_view, tv::setup::SetupStepId> names[] = {
#define TV_STEP_NAME(id, display) {#id, id},
      TV_SETUP_STEPS(TV_STEP_NAME)
#undef TV_STEP_NAME
  };
};

template <>
struct tv::json_record::EnumNames<tv::setup::StepStatus> {
  using enum tv::setup::StepStatus;
  static constexpr std::string_view type = "StepStatus";
  static constexpr std::pair<std::string_view, tv::setup::StepStatus> names[] = {
      {"pending", pending}, {"running", running}, {"completed", completed}, {"failed", failed}, {"skipped", skipped},
  };
};
