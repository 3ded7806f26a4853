// Installs NVIDIA's CUDA toolkit as root from NVIDIA's package repository for
// WSL-Ubuntu; the llama.cpp build compiles against it.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<std::string> cuda_toolkit_script(const SourceSettings& s) {
  return script_with_sources("setup/cuda_toolkit.sh", s, {{"CUDA_REPOSITORY", s.cuda_repository}});
}

SetupStep cuda_toolkit_step() {
  return {.id = SetupStepId::cuda_toolkit,
          .name = "CUDA Toolkit",
          .description = "Install NVIDIA CUDA toolkit for GPU computing",
          .needs_reboot = [] { return false; },
          .is_complete = command_check("dpkg -l cuda-toolkit 2>/dev/null | grep -q ^ii"),
          .run =
              [](const std::string& distro, const StepOutputSender& sender) {
                return run_sourced_script(distro, cuda_toolkit_script, sender, ScriptUser::root);
              },
          .verify = command_check("export PATH=/usr/local/cuda/bin:$PATH && nvcc --version >/dev/null 2>&1")};
}

}  // namespace tv::setup
