// Installs NVIDIA's CUDA toolkit as root from NVIDIA's package repository for
// WSL-Ubuntu; the llama.cpp build compiles against it.
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<std::string> cuda_toolkit_script(const SourceSettings& s) {
  return script_with_sources("setup/cuda_toolkit.sh", s, {{"CUDA_REPOSITORY", s.cuda_repository}});
}

}  // namespace tv::setup
