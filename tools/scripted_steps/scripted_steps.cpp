#include "tools/scripted_steps/scripted_steps.hpp"

#include <fstream>
#include <sstream>

#include "core/setup/wsl_script.hpp"
#include "platform/paths.hpp"

namespace tv::testing {
namespace {

setup::SetupStep scripted_step(setup::SetupStepId id, const std::string& script) {
  return {
      .id = id,
      .name = std::string(setup::step_display_name(id)),
      .description = "runs the given script",
      .needs_reboot = [] { return false; },
      .is_complete = [](const std::string&) -> Result<bool> { return false; },
      .run = [script](const std::string& distro,
                      const setup::StepOutputSender& sender) { return setup::run_wsl_script(distro, script, sender); },
      .verify = [](const std::string&) -> Result<bool> { return true; }};
}

}  // namespace

Result<setup::StepList> scripted_steps(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the step script {}", platform::path_to_utf8(file));
  std::ostringstream text;
  text << in.rdbuf();
  setup::StepList steps;
  for (auto id : setup::kAllSteps) steps.push_back(scripted_step(id, text.str()));
  return steps;
}

}  // namespace tv::testing
