/*
 * Builds the step table once from each step's facts_of specialization, in TV_SETUP_STEPS order,
 * and wraps each row in a TableStep so the runner sees the SetupStep interface. A TableStep's
 * behaviour comes from whichever row fields are set. For run, the order is a plain script, then a
 * sourced script, else the row's own run. For checks, the custom is_complete or verify comes
 * first, then the bash checks.
 */
#include "core/setup/steps/table.hpp"

#include <array>

#include "core/setup/runner.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {
namespace {

// A step's row with its id.
template <SetupStepId Id>
StepFacts row() {
  StepFacts facts = facts_of<Id>();
  // The id is written from the template argument, so a step's row need not set its own.
  facts.id = Id;
  return facts;
}

// A table row as the runner's step interface.
class TableStep final : public SetupStep {
 public:
  explicit TableStep(const StepFacts& facts) : f_(facts) {}
  [[nodiscard]] SetupStepId id() const override { return f_.id; }
  [[nodiscard]] std::string name() const override { return std::string(f_.name); }
  [[nodiscard]] std::string description() const override { return std::string(f_.description); }
  [[nodiscard]] bool requires_admin() const override { return f_.requires_admin; }
  [[nodiscard]] bool needs_reboot() const override { return f_.needs_reboot != nullptr && f_.needs_reboot(); }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override {
    if (f_.is_complete != nullptr) return f_.is_complete(distro);
    return run_check(distro, f_.installed_check);
  }
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override {
    if (f_.script != nullptr) return run_built_script(distro, f_.script(), sender, f_.script_user);
    // A row with neither script pointer set must supply run.
    if (f_.sourced_script == nullptr) return f_.run(distro, sender);
    auto sources = source_settings();
    if (!sources) return fail(sources.error());
    return run_built_script(distro, f_.sourced_script(*sources), sender, f_.script_user);
  }
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override {
    if (f_.verify != nullptr) return f_.verify(distro);
    // An empty verified_check makes the post-run check the same as the completion test, including
    // a custom is_complete.
    if (f_.verified_check.empty()) return is_complete(distro);
    return run_check(distro, f_.verified_check);
  }

 private:
  // Refers into the function-local static array of step_table, which lives until program exit.
  const StepFacts& f_;
};

}  // namespace

std::span<const StepFacts> step_table() {
  static const std::array<StepFacts, kStepCount> kRows{
#define TV_STEP_ROW(id, display) row<SetupStepId::id>(),
      TV_SETUP_STEPS(TV_STEP_ROW)
#undef TV_STEP_ROW
  };
  return kRows;
}

// Indexes by the enum's underlying value, so SetupStepId's order must match the row order of
// TV_SETUP_STEPS.
const StepFacts& step_facts(SetupStepId id) { return step_table()[static_cast<std::size_t>(id)]; }

StepList make_step_list() {
  StepList list;
  for (const auto& facts : step_table()) list.push_back(std::make_unique<TableStep>(facts));
  return list;
}

}  // namespace tv::setup
