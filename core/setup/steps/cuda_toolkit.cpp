#include "core/setup/steps/cuda_toolkit.hpp"

#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<bool> CudaToolkitStep::is_complete(const std::string& distro) const {
  return run_check(distro, "dpkg -l cuda-toolkit 2>/dev/null | grep -q ^ii");
}

Result<void> CudaToolkitStep::run(const std::string& distro, StepOutputSender sender) const {
  auto sources = source_settings();
  if (!sources) return fail(sources.error());
  auto script = cuda_toolkit_script(*sources);
  if (!script) return fail(script.error());
  return run_wsl_script_as_root(distro, *script, sender);
}

Result<bool> CudaToolkitStep::verify(const std::string& distro) const {
  return run_check(distro, "export PATH=/usr/local/cuda/bin:$PATH && nvcc --version >/dev/null 2>&1");
}

}  // namespace tv::setup
