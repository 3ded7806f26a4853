#pragma once
// Each area's commands, registered into the application's command table.
#include "desktop/shell/commands.hpp"

namespace tv {

// get_config, save_config, complete_setup, open_directory, check_wsl_status.
void register_config_commands(shell::CommandTable& table);

}  // namespace tv
