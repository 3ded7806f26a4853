// Installs NVIDIA's CUDA toolkit as root from NVIDIA's package repository for
// WSL-Ubuntu; the llama.cpp build compiles against it.
#include "core/setup/steps/scripts.hpp"
#include "core/setup/steps/table.hpp"

namespace tv::setup {

Result<std::string> cuda_toolkit_script(const SourceSettings& s) {
  return script_with_sources("setup/cuda_toolkit.sh", s, {{"CUDA_REPOSITORY", s.cuda_repository}});
}

template <>
const StepFacts& facts_of<SetupStepId::cuda_toolkit>() {
  static constexpr StepFacts kFacts{
      .name = "CUDA Toolkit",
      .description = "Install NVIDIA CUDA toolkit for GPU computing",
      .installed_check = "dpkg -l cuda-toolkit 2>/dev/null | grep -q ^ii",
      .verified_check = "export PATH=/usr/local/cuda/bin:$PATH && nvcc --version >/dev/null 2>&1",
      .sourced_script = cuda_toolkit_script,
      .script_user = ScriptUser::root};
  return kFacts;
}

}  // namespace tv::setup
