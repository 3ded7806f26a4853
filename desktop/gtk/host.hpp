#pragma once
// The desktop host: the framework's Host on the GTK main thread, the
// services the plugins need from it, and the run of the window's loop.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "desktop/app.hpp"
#include "desktop/gtk/web_window.hpp"

namespace tv::gtk {

class WindowHost : public shell::Host {
 public:
  WindowHost();
  ~WindowHost() override;

  // Dialogs on the window; exit and restart are the process's own.
  [[nodiscard]] shell::HostServices services();

  // Called once the window exists, before it is shown: where a caller
  // watches what the window does (a test, its page loads).
  using WindowCreated = std::function<void(WebWindow&)>;

  // Opens the window that `app`'s context describes, serving the page from
  // `resolver`, and runs the GTK loop until the window is closed. Fails when
  // GTK cannot start (no display).
  [[nodiscard]] Result<void> run(const Application& app, AssetResolver resolver, const WindowCreated& created = {});

  [[nodiscard]] WebWindow* window() const { return window_.get(); }

 protected:
  void deliver(shell::Frame kind, std::string text) override;
  void deliver_events(std::vector<std::string> events, shell::Receipt receipt) override;

 private:
  std::unique_ptr<WebWindow> window_;
};

}  // namespace tv::gtk
