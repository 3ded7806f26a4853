#pragma once
// The setup steps as one table of facts, in step order. What differs between
// steps is data (names, whether they need an administrator, the bash checks
// that say their work is there, the script they send); each step's facts and
// what it does live in one source file per step in this folder. A step joins
// the list by its row in TV_SETUP_STEPS (core/setup/state.hpp) and its file.
#include <span>
#include <string>
#include <string_view>

#include "core/setup/sources.hpp"
#include "core/setup/step.hpp"
#include "core/setup/wsl_script.hpp"

namespace tv::setup {

struct StepFacts {
  SetupStepId id;
  std::string_view name;
  std::string_view description;
  bool requires_admin = false;
  // Run with bash in the distribution as the default user: success means the
  // step's work is there.
  std::string_view installed_check;
  // The check after a run; empty: installed_check.
  std::string_view verified_check;
  // A step that is one script (scripts.hpp) names its builder, one that
  // needs the page's source settings the second form; any other its run.
  Result<std::string> (*script)() = nullptr;
  Result<std::string> (*sourced_script)(const SourceSettings& sources) = nullptr;
  ScriptUser script_user = ScriptUser::default_user;
  Result<void> (*run)(const std::string& distro, const StepOutputSender& sender) = nullptr;
  // For a step whose checks are more than one command: these replace them.
  Result<bool> (*is_complete)(const std::string& distro) = nullptr;
  Result<bool> (*verify)(const std::string& distro) = nullptr;
  // Asked once after each run; none: never.
  bool (*needs_reboot)() = nullptr;
  // The step that brings WSL and the distribution: after it the runner reads
  // the configured distribution again, and its completion ends a pending
  // restart.
  bool provides_wsl = false;
};

// The facts of one step, defined in the step's file (the id comes from the
// template argument).
template <SetupStepId Id>
const StepFacts& facts_of();
#define TV_STEP_FACTS(id, display) \
  template <>                      \
  const StepFacts& facts_of<SetupStepId::id>();
TV_SETUP_STEPS(TV_STEP_FACTS)
#undef TV_STEP_FACTS

[[nodiscard]] std::span<const StepFacts> step_table();

// The row of `id`.
[[nodiscard]] const StepFacts& step_facts(SetupStepId id);

}  // namespace tv::setup
