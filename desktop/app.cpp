/*
 * Assembles an Application for one host. The context and services are moved in and the commands
 * are registered. The framework is then built over the context and command table, and the four
 * shell plugins are added to that same table.
 */
#include "desktop/app.hpp"

#include "desktop/shell/plugins/plugins.hpp"
#include "desktop/shell/plugins/updater.hpp"

namespace tv {

std::unique_ptr<Application> make_application(shell::AppContext context, shell::MainLoop& loop, shell::Host& host,
                                              shell::HostServices services,
                                              std::optional<shell::UpdaterOptions> updater,
                                              setup::StepList setup_steps) {
  // The fields are filled before the framework is made, because it is given app->context and
  // app->commands.
  auto app = std::make_unique<Application>();
  app->context = std::move(context);
  app->services = std::move(services);
  // The step list is moved into registration and is not used again here.
  register_commands(app->commands, std::move(setup_steps));
  app->framework = std::make_unique<shell::Framework>(app->context, app->commands, shell::AppHandle(loop, host));
  // The four framework plugins, in this order: link opening, dialogs,
  // self-update, process control.
  shell::add_shell_plugin(app->commands, app->context);
  shell::add_dialog_plugin(app->commands, app->services);
  // Without options from the caller, the product's own updater options are used.
  shell::add_updater_plugin(app->commands, app->context,
                            updater ? std::move(*updater) : shell::UpdaterOptions::for_product());
  shell::add_process_plugin(app->commands, app->services);
  return app;
}

}  // namespace tv
