// The step list, in step order. Each step type has one file in this folder;
// a step joins the list here.
#include "core/setup/runner.hpp"
#include "core/setup/steps/enable_wsl.hpp"

namespace tv::setup {

StepList make_step_list() {
  StepList steps;
  steps.push_back(std::make_unique<EnableWslStep>());
  // system_packages, gpu_verification, cuda_toolkit, llama_cpp, comfy_ui,
  // orchestrator and wsl_config follow here, in this order.
  return steps;
}

}  // namespace tv::setup
