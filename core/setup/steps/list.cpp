#include "core/setup/steps/list.hpp"

namespace tv::setup {

StepList make_step_list() {
  return {enable_wsl_step(), system_packages_step(), gpu_verification_step(), cuda_toolkit_step(),
          llama_cpp_step(),  comfy_ui_step(),        orchestrator_step(),     wsl_config_step()};
}

}  // namespace tv::setup
