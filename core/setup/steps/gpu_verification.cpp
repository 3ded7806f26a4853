#include "core/setup/steps/gpu_verification.hpp"

#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<bool> GpuVerificationStep::is_complete(const std::string& distro) const {
  return run_check(distro, "nvidia-smi >/dev/null 2>&1");
}

Result<void> GpuVerificationStep::run(const std::string& distro, StepOutputSender sender) const {
  // A bad page setting fails the step before the check: its text needs the page.
  auto sources = source_settings();
  if (!sources) return fail(sources.error());
  (void)sender.send(StepOutputLine{"Checking GPU access in WSL2...", false});
  // Whatever went wrong (no driver, no GPU support, no nvidia-smi, no
  // wsl.exe), the user can do the same about it.
  if (!run_wsl_script(distro, kGpuCheckScript, sender))
    return fail(
        "NVIDIA GPU not accessible in WSL2. Ensure you have the latest NVIDIA drivers installed on Windows. Visit: {}",
        sources->cuda_wsl_page);
  return {};
}

}  // namespace tv::setup
