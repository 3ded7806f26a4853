// The step list, in step order. Each step type has one file in this folder;
// a step joins the list here.
#include "core/setup/runner.hpp"
#include "core/setup/steps/comfy_ui.hpp"
#include "core/setup/steps/cuda_toolkit.hpp"
#include "core/setup/steps/enable_wsl.hpp"
#include "core/setup/steps/gpu_verification.hpp"
#include "core/setup/steps/llama_cpp.hpp"
#include "core/setup/steps/orchestrator.hpp"
#include "core/setup/steps/system_packages.hpp"
#include "core/setup/steps/wsl_config.hpp"

namespace tv::setup {

StepList make_step_list() {
  StepList steps;
  steps.push_back(std::make_unique<EnableWslStep>());
  steps.push_back(std::make_unique<SystemPackagesStep>());
  steps.push_back(std::make_unique<GpuVerificationStep>());
  steps.push_back(std::make_unique<CudaToolkitStep>());
  steps.push_back(std::make_unique<LlamaCppStep>());
  steps.push_back(std::make_unique<ComfyUiStep>());
  steps.push_back(std::make_unique<OrchestratorStep>());
  steps.push_back(std::make_unique<WslConfigStep>());
  return steps;
}

}  // namespace tv::setup
