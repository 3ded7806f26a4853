// Removing the installation, and the size that deleting the models frees.
#include "core/setup/uninstall.hpp"
#include "desktop/commands/blocking.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {

void register_uninstall_commands(shell::CommandTable& table) {
  using shell::AppHandle;
  using shell::RunMode;

  table.add<bool>("uninstall_tolvanger", RunMode::async, {"deleteModels"}, [](const AppHandle&, bool delete_models) {
    return on_blocking_pool([delete_models] { return setup::run_uninstall(delete_models).to_json(); });
  });
  table.add<>("get_models_size", RunMode::async, {}, [](const AppHandle&) {
    return on_blocking_pool([] { return shell::Json(setup::models_dir_size()); });
  });
}

}  // namespace tv
