#include "desktop/gtk/host.hpp"

#include "desktop/gtk/dialogs.hpp"

namespace tv::gtk {

WindowHost::WindowHost() = default;
WindowHost::~WindowHost() = default;

shell::HostServices WindowHost::services() {
  shell::HostServices s;
  s.dialog = [this](const std::string& kind, const shell::Json& options, shell::HostServices::DialogDone done) {
    show_dialog(window_ ? window_->window() : nullptr, kind, options, std::move(done));
  };
  return s;
}

// Before the window exists nothing can listen, and events are fire-and-forget.
void WindowHost::deliver(shell::Frame, std::string text) {
  if (window_) window_->deliver(text);
}

// A batch is one script call, however many events it holds.
void WindowHost::deliver_events(std::vector<std::string> events, shell::Receipt receipt) {
  if (window_) window_->deliver_events(events, std::move(receipt));
}

Result<void> WindowHost::run(const Application& app, AssetResolver resolver, const WindowCreated& created) {
  // The window class that desktop entries and task bars match on.
  g_set_prgname("tolvanger");
  g_set_application_name(app.context.product_name.c_str());
  // GTK reads no command line of ours: the application takes none.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  window_ =
      std::make_unique<WebWindow>(app.context.window, app.context.identifier, *app.framework, std::move(resolver));
  if (created) created(*window_);
  window_->open();
  gtk_main();
  return {};
}

}  // namespace tv::gtk
