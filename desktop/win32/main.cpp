// tolvanger.exe: the desktop application on Windows, as desktop/main.cpp is
// on Linux. It takes no arguments: everything the program does after
// start-up is driven by the commands the page invokes.
#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "desktop/shell/plugins/update_swap.hpp"
#include "desktop/shell/process_control.hpp"
#include "desktop/startup.hpp"
#include "desktop/win32/host.hpp"
#include "desktop/win32/main_loop.hpp"

int main() {
  // First of all, before anything could replace the file: a restart starts
  // this path again.
  tv::shell::save_executable_path();
  tv::log::init_from_env();
  // The executable an update set aside no longer runs once this one does.
  if (auto self = tv::shell::saved_executable_path()) tv::shell::updater::remove_replaced_executable(*self);

  // The context is built first, on a thread of its own: the plugins read
  // their settings from it as they are created.
  auto context =
      tv::build_context_on_own_thread([] { return tv::shell::build_app_context(tv::shell::embedded_assets()); });

  // The application: its plugins in order (app, shell, dialog, updater,
  // process) and the command dispatcher, on this thread's message loop.
  tv::win32::Win32MainLoop loop;
  tv::win32::WindowHost host;
  auto app = tv::make_application(std::move(context), loop, host, host.services());

  const int code = host.run(*app);
  // Nothing is stopped or saved on the way out.
  tv::shell::end_process(code);
}
