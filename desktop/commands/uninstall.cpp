// Removing the installation, and the size that deleting the models frees.
#include "core/setup/uninstall.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {

void register_uninstall_commands(shell::CommandTable& table) {
  using shell::AppHandle;
  using shell::RunMode;

  table.add<bool>("uninstall_tolvanger", RunMode::blocking, {"deleteModels"},
                  [](const AppHandle&, bool delete_models) -> Result<shell::Json> {
                    return setup::run_uninstall(delete_models).to_json();
                  });
  table.add<>("get_models_size", RunMode::blocking, {},
              [](const AppHandle&) -> Result<shell::Json> { return shell::Json(setup::models_dir_size()); });
}

}  // namespace tv
