#include "desktop/gtk/web_window.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/util/log.hpp"
#include "core/util/resources.hpp"
#include "desktop/shell/origin.hpp"
#include "platform/paths.hpp"

namespace tv::gtk {
namespace {

using shell::Json;

constexpr std::string_view kLog = "tolvanger::webview";
constexpr const char* kHandlerName = "tolvanger";

// Defines the one function through which the bridge reaches the backend;
// runs before the bridge and before any script of the page.
constexpr const char* kPrelude = R"JS((function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvanger;
  if (!handler || window.__TOLVANGER_POST__) return;
  Object.defineProperty(window, "__TOLVANGER_POST__", {
    value: function (text) { handler.postMessage(String(text)); },
    writable: false,
    configurable: false,
  });
})();
)JS";

// A blob: address made by the page itself belongs to the page's origin.
bool allowed_navigation(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  return shell::is_app_url(uri);
}

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const {
    if (s) webkit_user_script_unref(s);
  }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// The application icon's images from icons/, smallest first: the window
// manager picks the size it shows, and the first is the window's own icon.
void set_icon(GtkWindow* window) {
  GList* images = nullptr;
  for (const char* name : {"icons/16x16.png", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}) {
    const std::string_view png = resources::get(name);
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool read = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                                              nullptr) != FALSE;
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && read)
      if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get()))
        images = g_list_append(images, g_object_ref(image));
  }
  gtk_window_set_icon_list(window, images);
  g_list_free_full(images, g_object_unref);
}

void finished_delivery(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
  // A message for a page that is not up (loading, or reloading) is lost, as
  // events are fire-and-forget.
  if (error) log::debug(kLog, "message not delivered to the page: {}", error->message);
}

bool navigates(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: return true;
    default: return false;
  }
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu) {
  // Collected first: removing an item changes the list being walked.
  std::vector<WebKitContextMenuItem*> drop;
  bool after_entry = false;  // an entry is kept, so a separator may follow it
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_entry || pending_separator)
        drop.push_back(item);
      else
        pending_separator = item;
      continue;
    }
    if (navigates(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
      continue;
    }
    after_entry = true;
    pending_separator = nullptr;
  }
  if (pending_separator) drop.push_back(pending_separator);  // nothing follows it
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

WebWindow::WebWindow(const shell::WindowConfig& config, const std::string& identifier,
                     const shell::Framework& framework, AssetResolver resolver)
    : label_(config.label),
      page_(config.page),
      framework_(&framework),
      resolver_(std::move(resolver)),
      lease_(make_lease()) {
  const auto data = platform::web_data_dir(identifier);
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_register_uri_scheme(context_.get(), shell::kAppScheme.data(), &WebWindow::on_scheme_request, this,
                                         nullptr);
  // A secure context, as an https page would be: the interface may use the
  // web APIs that only secure pages get, and its own requests (fetch of an
  // asset) are treated as same-scheme requests rather than refused.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, shell::kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, shell::kAppScheme.data());

  content_.reset(webkit_user_content_manager_new());
  // Connected before the handler is registered, so no message slips past.
  g_signal_connect(content_.get(), "script-message-received::tolvanger", G_CALLBACK(&WebWindow::on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), kHandlerName);
  const std::string bridge = std::string(kPrelude) + std::string(resources::get("bridge.js"));
  UserScriptPtr script(webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), log::enabled(kLog, log::Level::debug));

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       content_.get(), "settings", settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebWindow::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebWindow::on_context_menu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  // The context menu and the dialogs are drawn by GTK; in its dark variant
  // they match the interface instead of standing out light over it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, label_.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  set_icon(GTK_WINDOW(window_));

  // Requested before the window is shown, so it opens maximised; restoring
  // it gives the centred default size.
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends the loop, and with it the process.
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

WebWindow::~WebWindow() = default;

void WebWindow::open() {
  gtk_widget_show_all(window_);
  std::string uri(shell::kAppUrl);
  if (page_ != "index.html") uri += page_;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::deliver(const std::string& text) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__TOLVANGER__.receive(message);", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 &finished_delivery, nullptr);
}

void WebWindow::deliver_events(std::span<const std::string> events, shell::Receipt receipt) {
  deliver(frames_.frame(events, std::move(receipt)));
}

void WebWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WebWindow*>(self)->serve(request);
}

void WebWindow::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "/";
  std::optional<shell::AssetResponse> asset;
  if (shell::is_app_url(uri) && resolver_) asset = resolver_(path);
  if (!asset) {
    log::warn(kLog, "no asset for {}", uri);
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  log::debug(kLog, "asset request {} -> {} ({} bytes, {})", path, asset->path, asset->bytes.size(),
             asset->content_type);
  GBytesPtr body(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // The same type as a header, so the page's own requests see it too. No
  // content security policy is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Only the application's own page may call the backend.
  const char* uri = webkit_web_view_get_uri(window->view_);
  if (!uri || !shell::is_app_url(uri)) {
    log::warn(kLog, "call refused from a page outside the application: {}", uri ? uri : "(none)");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log::warn(kLog, "ignored a message that is not text");
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  window->receive(text.get());
}

void WebWindow::receive(std::string_view text) {
  if (frames_.take_ack(text)) return;
  framework_->receive(text, label_, lease_);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && allowed_navigation(uri)) return FALSE;
  // External links are opened through the shell plugin, never in the window.
  log::warn(kLog, "navigation refused: {}", uri ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  if (window->on_navigation_denied) window->on_navigation_denied(uri ? uri : "");
  return TRUE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
  // Handled (no menu at all) when nothing is left of it.
  return trim_context_menu(menu) ? FALSE : TRUE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // one window only
}

std::shared_ptr<shell::LeasedPage> WebWindow::make_lease() {
  return std::make_shared<shell::LeasedPage>([this](shell::Frame, const std::string& text) { deliver(text); },
                                             [this](const std::vector<std::string>& events, shell::Receipt receipt) {
                                               deliver_events(events, std::move(receipt));
                                             });
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A page loaded anew is another page: work under way for the one before
  // (a chat reply) ends, its late answers and events find nothing, and the
  // batches it had not taken will not be taken.
  if (event == WEBKIT_LOAD_STARTED) {
    auto* w = static_cast<WebWindow*>(self);
    w->lease_ = w->make_lease();
    w->frames_.let_go();
  }
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  log::error(kLog, "the web view's process ended ({})",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
  // Its page takes no more batches.
  static_cast<WebWindow*>(self)->frames_.let_go();
}

}  // namespace tv::gtk
