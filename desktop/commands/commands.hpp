#pragma once
// Each area's commands, registered into the application's command table.
#include "desktop/shell/commands.hpp"

namespace tv {

// get_config, save_config, complete_setup, open_directory, check_wsl_status.
void register_config_commands(shell::CommandTable& table);

// get_setup_state, check_all_setup_steps, set_setup_user_config,
// run_setup_step, reset_setup_step, restart_computer,
// check_resume_after_restart, has_setup_in_progress, reset_setup.
void register_setup_commands(shell::CommandTable& table);

// detect_hardware, get_capabilities, get_recommendations, scan_system,
// get_scan_result.
void register_hardware_commands(shell::CommandTable& table);

// uninstall_tolvanger, get_models_size.
void register_uninstall_commands(shell::CommandTable& table);

// list_models, delete_model, get_model_wsl_path, import_model,
// scan_model_folders, detect_checkpoint_type, detect_lora_type.
void register_model_commands(shell::CommandTable& table);

// start_orchestrator, get_orchestrator_status, start_llm_server,
// stop_llm_server, start_comfyui, stop_comfyui, check_llm_health,
// check_comfyui_health, send_chat_message.
void register_inference_commands(shell::CommandTable& table);
// search_hf_models, get_hf_model_detail, list_hf_model_files, download_model,
// cancel_download.
void register_hub_commands(shell::CommandTable& table);

}  // namespace tv
