// Writes the Linux side's environment: ~/.tolvanger/config.sh, the models
// folder (created when missing) and ComfyUI's extra model paths.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"
#include "core/wsl/session.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::setup {

Result<std::string> wsl_config_script(std::string_view models_dir) {
  return fill_script(resources::get("setup/wsl_config.sh"),
                     {{"MODELS_DIR", std::string(models_dir)}, {"MODELS_DIR_YAML", yaml_scalar(models_dir)}});
}

namespace {

Result<void> run(const std::string& distro, const StepOutputSender& sender) {
  // An unreadable configuration still leaves a working installation: the
  // default models folder is used.
  auto config = wsl::load_config();
  const AppConfig cfg = config ? *config : AppConfig::default_config();
  return run_built_script(distro, wsl_config_script(wsl::to_wsl_path(cfg.models_dir)), sender);
}

}  // namespace

SetupStep wsl_config_step() {
  constexpr std::string_view kWritten = "test -f ~/.tolvanger/config.sh";
  return {.id = SetupStepId::wsl_config,
          .name = "WSL Configuration",
          .description = "Write environment configuration for Tolvanger backends",
          .needs_reboot = [] { return false; },
          .is_complete = command_check(kWritten),
          .run = run,
          .verify = command_check(kWritten)};
}

}  // namespace tv::setup
