#include "desktop/app.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {

// Each area registers the commands it implements; a command enters the table
// only once it works.
void register_commands(shell::CommandTable& table, setup::StepList setup_steps) {
  register_config_commands(table);
  register_setup_commands(table, std::move(setup_steps));
  register_hardware_commands(table);
  register_uninstall_commands(table);
  register_model_commands(table);
  register_inference_commands(table);
  register_hub_commands(table);
}

}  // namespace tv
