// tolvanger.exe: the desktop application on Windows, as desktop/main.cpp is
// on Linux. It takes no arguments: everything the program does after
// start-up is driven by the commands the page invokes.
#include "desktop/app.hpp"
#include "desktop/shell/plugins/update_swap.hpp"
#include "desktop/shell/process_control.hpp"
#include "desktop/startup.hpp"
#include "desktop/win32/host.hpp"
#include "desktop/win32/main_loop.hpp"
#include "platform/dynamic_library.hpp"

int main() {
  tv::platform::limit_library_search();
  auto context = tv::start_desktop();
  // The executable an update set aside no longer runs once this one does.
  if (auto self = tv::shell::saved_executable_path()) tv::shell::updater::remove_replaced_executable(*self);

  // The application: its plugins in order (app, shell, dialog, updater,
  // process) and the command dispatcher, on this thread's message loop.
  tv::win32::Win32MainLoop loop;
  tv::win32::WindowHost host;
  auto app = tv::make_application(std::move(context), loop, host, host.services());

  const int code = host.run(*app);
  // Nothing is stopped or saved on the way out.
  tv::shell::end_process(code);
}
