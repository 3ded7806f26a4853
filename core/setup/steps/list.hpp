#pragma once
// The eight setup steps. Each step's file in this folder builds its whole
// description: its texts, its completion test, its run and its verification.
#include <chrono>
#include <functional>

#include "core/setup/step.hpp"

namespace tv::setup {

// How the WSL step waits between its attempts.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

// The product's wait: the calling thread sleeps.
void sleep_pause(std::chrono::milliseconds d);

[[nodiscard]] SetupStep enable_wsl_step(const PauseFn& pause);
[[nodiscard]] SetupStep system_packages_step();
[[nodiscard]] SetupStep gpu_verification_step();
[[nodiscard]] SetupStep cuda_toolkit_step();
[[nodiscard]] SetupStep llama_cpp_step();
[[nodiscard]] SetupStep comfy_ui_step();
[[nodiscard]] SetupStep orchestrator_step();
[[nodiscard]] SetupStep wsl_config_step();

// The eight steps in step order: a step's place is its id's index.
[[nodiscard]] StepList make_step_list(const PauseFn& pause = sleep_pause);

}  // namespace tv::setup
