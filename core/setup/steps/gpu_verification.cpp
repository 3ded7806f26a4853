// Proves that the Windows driver exposes the GPU inside the distribution by
// running nvidia-smi there; installs nothing.
#include "core/setup/steps/scripts.hpp"
#include "core/setup/steps/table.hpp"

namespace tv::setup {

namespace {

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

template <>
const StepFacts& facts_of<SetupStepId::gpu_verification>() {
  static constexpr StepFacts kFacts{.name = "GPU Verification",
                                    .description = "Verify NVIDIA GPU is accessible from WSL2",
                                    .installed_check = "nvidia-smi >/dev/null 2>&1",
                                    .run = run};
  return kFacts;
}

}  // namespace tv::setup
