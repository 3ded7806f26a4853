#include "desktop/win32/host.hpp"

#include "core/util/resources.hpp"
#include "desktop/win32/dialogs.hpp"

namespace tv::win32 {

shell::HostServices WindowHost::services() {
  shell::HostServices s;
  s.dialog = [this](const std::string& kind, const shell::Json& options, shell::HostServices::DialogDone done) {
    show_dialog(window_ ? window_->hwnd() : nullptr, kind, options, std::move(done));
  };
  return s;
}

// Before the window exists nothing can listen, and events are fire-and-forget.
void WindowHost::deliver(shell::Frame, std::string text) {
  if (window_) window_->deliver(text);
}

// A batch is one web message, however many events it holds. Posting it
// says nothing of the page taking it: the receipt is held until the page
// acknowledges it, so a page that falls behind slows what floods it rather
// than the runtime's queue growing without bound.
void WindowHost::deliver_events(std::vector<std::string> events, shell::Receipt receipt) {
  if (window_) window_->deliver_events(events, std::move(receipt));
}

int WindowHost::run(const Application& app) {
  WebWindowHooks hooks;
  hooks.resolve = shell::embedded_resolver(app.context.assets);
  hooks.receive = [framework = app.framework.get()](std::string_view text, const std::string& label,
                                                    std::weak_ptr<shell::Page> page) {
    framework->receive(text, label, std::move(page));
  };
  hooks.bridge_script = std::string(resources::get("bridge.js"));
  hooks.attached = [this](WebWindow* window) { window_ = window; };
#ifndef NDEBUG
  hooks.dev_tools = true;  // a release build keeps the web view's developer tools off
#endif
  return run_window(app.context.window, app.context.identifier, std::move(hooks));
}

}  // namespace tv::win32
