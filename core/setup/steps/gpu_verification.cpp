// Proves that the Windows driver exposes the GPU inside the distribution by
// running nvidia-smi there; installs nothing.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

namespace {

constexpr std::string_view kGpuAnswers = "nvidia-smi >/dev/null 2>&1";

Result<void> run(const std::string& distro, const StepOutputSender& sender) {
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

}  // namespace

SetupStep gpu_verification_step() {
  return {.id = SetupStepId::gpu_verification,
          .name = "GPU Verification",
          .description = "Verify NVIDIA GPU is accessible from WSL2",
          .needs_reboot = [] { return false; },
          .is_complete = command_check(kGpuAnswers),
          .run = run,
          .verify = command_check(kGpuAnswers)};
}

}  // namespace tv::setup
