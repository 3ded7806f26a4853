#include "core/setup/steps/wsl_config.hpp"

#include "core/config/app_config.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::setup {
namespace {
constexpr std::string_view kInstalled = "test -f ~/.tolvanger/config.sh";
}  // namespace

Result<bool> WslConfigStep::is_complete(const std::string& distro) const { return run_check(distro, kInstalled); }

Result<bool> WslConfigStep::verify(const std::string& distro) const { return run_check(distro, kInstalled); }

Result<void> WslConfigStep::run(const std::string& distro, StepOutputSender sender) const {
  // An unreadable configuration still leaves a working installation: the
  // default models folder is used.
  auto config = AppConfig::load();
  const AppConfig cfg = config ? *config : AppConfig::default_config();
  auto script = wsl_config_script(wsl::to_wsl_path(cfg.models_dir));
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender);
}

}  // namespace tv::setup
