#include "core/setup/steps/comfy_ui.hpp"

#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<bool> ComfyUiStep::is_complete(const std::string& distro) const {
  return run_check(distro, "test -f ~/.tolvanger/ComfyUI/venv/bin/python3");
}

Result<void> ComfyUiStep::run(const std::string& distro, StepOutputSender sender) const {
  auto sources = source_settings();
  if (!sources) return fail(sources.error());
  auto script = comfy_ui_script(*sources);
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender);
}

Result<bool> ComfyUiStep::verify(const std::string& distro) const {
  return run_check(distro,
                   "~/.tolvanger/ComfyUI/venv/bin/python3 -c 'import torch; assert torch.cuda.is_available()' "
                   "2>/dev/null");
}

}  // namespace tv::setup
