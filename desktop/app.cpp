#include "desktop/app.hpp"

#include "desktop/shell/plugins/plugins.hpp"
#include "desktop/shell/plugins/updater.hpp"

namespace tv {

std::unique_ptr<Application> make_application(shell::AppContext context, shell::MainLoop& loop, shell::Host& host,
                                              shell::HostServices services) {
  auto app = std::make_unique<Application>();
  app->context = std::move(context);
  app->services = std::move(services);
  register_commands(app->commands);
  app->framework = std::make_unique<shell::Framework>(app->context, app->commands, shell::AppHandle(loop, host));
  auto& fw = *app->framework;
  // The four framework plugins, in this order: link opening, dialogs,
  // self-update, process control.
  fw.add_plugin(shell::shell_plugin(app->context));
  fw.add_plugin(shell::dialog_plugin(app->services));
  fw.add_plugin(shell::updater_plugin(app->context));
  fw.add_plugin(shell::process_plugin(app->services));
  return app;
}

}  // namespace tv
