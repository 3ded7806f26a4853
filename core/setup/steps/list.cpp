/*
 * Builds the eight setup steps in step order, handing the caller's pause only to the WSL step; by
 * default the pause just sleeps.
 */
#include "core/setup/steps/list.hpp"

#include <thread>

namespace tv::setup {

void sleep_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

StepList make_step_list(const PauseFn& pause) {
  return {enable_wsl_step(pause), system_packages_step(), gpu_verification_step(), cuda_toolkit_step(),
          llama_cpp_step(),       comfy_ui_step(),        orchestrator_step(),     wsl_config_step()};
}

}  // namespace tv::setup
