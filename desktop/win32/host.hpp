#pragma once
// The desktop host on Windows: the framework's Host on the thread of the
// window's message loop, the services the plugins need from it, and the run
// of the window. The same application as the GTK host's (desktop/app.hpp).
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/win32/web_window.hpp"

namespace tv::win32 {

class WindowHost : public shell::Host {
 public:
  // Dialogs on the window; exit and restart are the process's own.
  [[nodiscard]] shell::HostServices services();

  // Opens the window that `app`'s context describes over its framework and
  // runs the message loop until the window is closed; answers the process's
  // exit code (see run_window).
  [[nodiscard]] int run(const Application& app);

 protected:
  void deliver(shell::Frame kind, std::string text) override;
  void deliver_events(std::vector<std::string> events, shell::Receipt receipt) override;

 private:
  WebWindow* window_ = nullptr;
};

}  // namespace tv::win32
