#pragma once
// Each area's commands, registered into the application's command table. The
// commands themselves are named where each area's file adds them; `limits`
// bound the waits of the areas that have them (the defaults in the
// application).
#include "core/setup/steps/list.hpp"
#include "core/util/timeouts.hpp"
#include "desktop/shell/commands.hpp"

namespace tv {

// The configuration, the first-run flag, opening a folder and the WSL status.
void register_config_commands(shell::CommandTable& table, const timeouts::Limits& limits = {});

// The setup state and its steps, the restart in the middle of setup. Each
// runner drives its own copy of `steps`.
void register_setup_commands(shell::CommandTable& table, setup::StepList steps = setup::make_step_list(),
                             const timeouts::Limits& limits = {});

// Hardware detection, capabilities, recommendations and the system scan.
void register_hardware_commands(shell::CommandTable& table);

// Uninstalling and the size of the models folder.
void register_uninstall_commands(shell::CommandTable& table);

// The installed models, their import and folder scan, family detection.
void register_model_commands(shell::CommandTable& table);

// The orchestrator and its servers, chat, image and video generation, outputs.
void register_inference_commands(shell::CommandTable& table, const timeouts::Limits& limits = {});

// Hub search and details, downloads.
void register_hub_commands(shell::CommandTable& table);

}  // namespace tv
