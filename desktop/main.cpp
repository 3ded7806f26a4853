// The desktop application's entry. It takes no arguments: everything the
// program does after start-up is driven by the commands the page invokes.
#include "desktop/app.hpp"
#include "desktop/gtk/host.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/shell/process_control.hpp"
#include "desktop/startup.hpp"

int main() {
  auto context = tv::start_desktop();

  // The application: its plugins in order (app, shell, dialog, updater,
  // process) and the command dispatcher.
  tv::gtk::GtkMainLoop loop;
  tv::gtk::WindowHost host;
  auto app = tv::make_application(std::move(context), loop, host, host.services());

  auto ran = host.run(*app, tv::shell::embedded_resolver(app->context.assets));
  if (!ran) tv::fatal("running the application failed: " + ran.error().full());
  // Nothing is stopped or saved on the way out.
  tv::shell::end_process(0);
}
