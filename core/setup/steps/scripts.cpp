/*
 * Thin helpers that turn script builders into runs. A builder that fails is reported as the run's
 * failure, and a sourced builder reads the source settings first. command_check wraps one bash
 * command as a check on a distribution.
 */
#include "core/setup/steps/scripts.hpp"

#include "core/setup/script_text.hpp"

namespace tv::setup {

Result<void> run_built_script(const std::string& distro, const Result<std::string>& script,
                              const StepOutputSender& sender, ScriptUser user) {
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender, user);
}

Result<void> run_sourced_script(const std::string& distro, SourcedScript build, const StepOutputSender& sender,
                                ScriptUser user) {
  auto sources = source_settings();
  if (!sources) return fail(sources.error());
  return run_built_script(distro, build(*sources), sender, user);
}

std::function<Result<bool>(const std::string& distro)> command_check(std::string_view command) {
  // The command is copied into the lambda because the view it came from may not outlive the
  // returned function.
  return [command = std::string(command)](const std::string& distro) -> Result<bool> {
    return run_check(distro, command);
  };
}

}  // namespace tv::setup
