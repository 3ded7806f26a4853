#pragma once
// The eight setup steps. Each step's file in this folder builds its whole
// description: its texts, its completion test, its run and its verification.
#include "core/setup/step.hpp"

namespace tv::setup {

[[nodiscard]] SetupStep enable_wsl_step();
[[nodiscard]] SetupStep system_packages_step();
[[nodiscard]] SetupStep gpu_verification_step();
[[nodiscard]] SetupStep cuda_toolkit_step();
[[nodiscard]] SetupStep llama_cpp_step();
[[nodiscard]] SetupStep comfy_ui_step();
[[nodiscard]] SetupStep orchestrator_step();
[[nodiscard]] SetupStep wsl_config_step();

// The eight steps in step order: a step's place is its id's index.
[[nodiscard]] StepList make_step_list();

}  // namespace tv::setup
