#pragma once
// The application's one window: a GTK window holding the web view that shows
// the interface. The page is served from memory under the application's own
// scheme; the page's calls reach the framework through a script message
// handler, and replies, events and channel messages go back as JSON text
// handed to the page's bridge as an argument, never spliced into a script.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/gtk/gobject.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/framework.hpp"
#include "desktop/shell/page.hpp"
#include "desktop/shell/pending_frames.hpp"

namespace tv::gtk {

using shell::AssetResolver;

// Takes out of the web view's context menu the entries that navigate the
// window (Back, Forward, Stop, Reload, opening a link, image or frame as a
// page): the interface is one page, and reloading it would abandon work in
// flight. Copy, paste and the other editing entries stay; separators left at
// an end or doubled go too. Answers whether anything is left to show.
bool trim_context_menu(WebKitContextMenu* menu);

class WebWindow {
 public:
  // Creates the window of `config` (not shown yet) over `framework`.
  WebWindow(const shell::WindowConfig& config, const std::string& identifier, const shell::Framework& framework,
            AssetResolver resolver);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Shows the window and loads the page.
  void open();

  // Hands one text of the page protocol to the page's bridge, in one script
  // call.
  void deliver(const std::string& text);
  // A batch of events as one text; `receipt` is held until the page has
  // dispatched it (or has gone).
  void deliver_events(std::span<const std::string> events, shell::Receipt receipt);

  [[nodiscard]] GtkWindow* window() const { return GTK_WINDOW(window_); }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] const std::string& label() const { return label_; }

  // Told of every navigation that was refused (it left the application's origin).
  std::function<void(std::string_view uri)> on_navigation_denied;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  std::shared_ptr<shell::LeasedPage> make_lease();
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);

  void serve(WebKitURISchemeRequest* request);
  void receive(std::string_view text);

  std::string label_;
  std::string page_;
  const shell::Framework* framework_;
  AssetResolver resolver_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;  // owned by GTK once shown; destroyed with the process
  WebKitWebView* view_ = nullptr;
  // Where the answers to the page's calls go; gone with the window, so an
  // answer that comes later is dropped.
  std::shared_ptr<shell::LeasedPage> lease_;
  shell::PendingFrames frames_;
};

}  // namespace tv::gtk
