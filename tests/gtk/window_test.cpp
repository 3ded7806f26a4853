// The desktop window for real, under a virtual X display: the product's GTK
// host opens the window "main" from the application's context, loads a test
// page through the application's scheme, and the checks below drive that
// page the way the interface does (invoke, listen, channels, dialogs,
// navigation). The page is the test's own, so nothing here depends on what
// the interface shows. A screenshot is kept in build/test-artifacts/.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "desktop/gtk/gobject.hpp"
#include "desktop/gtk/host.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/shell/origin.hpp"
#include "desktop/startup.hpp"

namespace {

namespace fs = std::filesystem;
using tv::shell::Json;

// Counts failed checks over the whole run; main prints it in the summary line and turns it into
// the exit code, 1 when any check failed.
int g_failures = 0;

// Prints one line per check, "ok  " or "FAIL" at the same width, with the detail after a colon
// only when one is given; the flush keeps every line up to a hang or crash visible.
void check(bool ok, const std::string& what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// Puts both dumps in the detail only on a mismatch, e.g. "got 3, want 4".
void check_eq(const Json& got, const Json& want, const std::string& what) {
  check(got == want, what, got == want ? "" : "got " + got.dump() + ", want " + want.dump());
}

// Runs the GTK loop until `done` holds. The checks wait for the page and the
// host this way; a hang is ended by the test's own time limit.
void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Runs `body` as an async function in the page and waits for its value.
Json eval(WebKitWebView* view, const std::string& body) {
  // Lives on this function's stack and is filled by the callback through the user-data pointer,
  // which holds only because pump_until below does not return before done is set.
  struct State {
    bool done = false;
    Json value;
  } state;
  // No arguments, world name, source URI or cancellable are passed, so the body sees only the
  // page's own globals.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* raw = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
        tv::gtk::GErrorPtr error(raw);
        // A thrown exception or rejected promise comes back as {"script_error": message}, so a
        // check expecting a plain value fails and shows the message.
        if (error) {
          s->value = Json{{"script_error", error->message}};
        } else if (v && !jsc_value_is_undefined(v)) {
          tv::gtk::GCharPtr text(jsc_value_to_json(v, 0));
          s->value = text ? Json::parse(text.get(), nullptr, false) : Json();
        }
        // The finish call hands this callback a reference of its own, released once the JSON text
        // has been taken from it.
        if (v) g_object_unref(v);
        // Set after value, so eval's wait ends only on a finished value.
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return state.value;
}

// Served at "/" by the resolver in main; its background #18181b is the colour keep_screenshot
// looks for in the rendered pixels, so the two must change together.
constexpr const char* kTestPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>window test page</title>
<style>html, body { margin: 0; height: 100%; background: #18181b; color: #f4f4f5; font-family: sans-serif; }</style>
</head><body><p>Tolvanger window test</p></body></html>
)HTML";

// ---- what the window manager would be told ---------------------------------

std::vector<std::string> wm_state(GtkWindow* window) {
  // The window must be realized here; gtk_widget_get_window gives null before that.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // Reads up to 64 atoms of _NET_WM_STATE; when the read fails or yields no data the list stays
  // empty, and the maximised check fails instead of crashing.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    // Format-32 items come back from Xlib as longs, the same type as Atom, so the buffer is read
    // as an Atom array.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, atoms[i]);
      names.emplace_back(name);
      // The name and the property buffer are Xlib allocations, each freed with XFree once copied
      // into std::string.
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

// Reads WM_NORMAL_HINTS; gives {0, 0} when the hints cannot be read or carry no PMinSize, which
// then fails the 900 x 600 check.
std::pair<int, int> wm_min_size(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk)), GDK_WINDOW_XID(gdk), &hints, &supplied) ||
      !(hints.flags & PMinSize))
    return {0, 0};
  return {hints.min_width, hints.min_height};
}

// ---- the checks ------------------------------------------------------------

struct Fixture {
  // The running host; its window() gives the window and view every check drives.
  tv::gtk::WindowHost* host;
  // Every path the asset resolver in main was asked for, in order.
  std::vector<std::string>* requests;
  // Every URI the window refused to navigate to, appended by the on_navigation_denied handler set
  // in main.
  std::vector<std::string>* denied;
  // The temporary home made by main; the dialog folder and the web data folder are checked inside
  // it.
  fs::path temp;
};

void check_window(GtkWindow* w) {
  check_eq(gtk_window_get_title(w), "Tolvanger", "window title");
  check_eq(gtk_widget_get_name(GTK_WIDGET(w)), "main", "window label");
  int width = 0, height = 0;
  gtk_window_get_default_size(w, &width, &height);
  // The default size is GTK's own setting, while the minimum below is read back from the X hints
  // the window manager gets.
  check_eq(Json::array({width, height}), Json::array({1280, 800}), "default inner size");
  auto [min_w, min_h] = wm_min_size(w);
  check_eq(Json::array({min_w, min_h}), Json::array({900, 600}), "minimum size hint");
  GtkWindowPosition position;
  g_object_get(w, "window-position", &position, nullptr);
  check(position == GTK_WIN_POS_CENTER, "window centred");
  auto state = wm_state(w);
  auto has = [&](const char* s) { return std::find(state.begin(), state.end(), s) != state.end(); };
  // Both atoms must be present; only one of them would be a half-maximised window.
  check(has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ"), "window opens maximised");
  GdkPixbuf* icon = gtk_window_get_icon(w);
  check(icon && gdk_pixbuf_get_width(icon) == 16 && gdk_pixbuf_get_height(icon) == 16 && gdk_pixbuf_get_has_alpha(icon),
        "16 x 16 RGBA window icon");
  // The pixel reads assume 4 bytes per pixel, so they run only on an RGBA image.
  if (icon && gdk_pixbuf_get_n_channels(icon) == 4) {
    // icons/16x16.png: a zinc disc on a transparent ground, a rose square,
    // four pale-rose dots at its corners.
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    // Rows are stride bytes apart, which can exceed width times 4; e.g. (7, 7) with a stride of 64
    // starts at byte 7 * 64 + 28 = 476.
    auto at = [&](int x, int y) {
      const guchar* p = px + y * stride + x * 4;
      return Json::array({p[0], p[1], p[2], p[3]});
    };
    check_eq(at(7, 7), Json::array({0xe1, 0x1d, 0x48, 255}), "icon's rose centre");
    check_eq(at(5, 5), Json::array({0xfe, 0xcd, 0xd3, 255}), "icon's pale-rose dot");
    check_eq(at(10, 10), Json::array({0xfe, 0xcd, 0xd3, 255}), "icon's opposite pale-rose dot");
    check_eq(at(7, 2), Json::array({0x18, 0x18, 0x1b, 255}), "icon's zinc disc");
    // Only the alpha byte is compared, since a fully transparent pixel's colour carries no
    // meaning.
    check_eq(at(0, 0)[3], 0, "icon's transparent ground");
  }
  // Every image of icons/, smallest first, for the window manager to choose from.
  Json sizes = Json::array();
  GList* icons = gtk_window_get_icon_list(w);
  for (GList* l = icons; l; l = l->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
  g_list_free(icons);
  // Expects exactly these four widths in the order GTK returns the list.
  check_eq(sizes, Json::array({16, 32, 128, 256}), "window icon sizes");
  check(gtk_widget_get_visible(GTK_WIDGET(w)), "window shown");
}

// Checks that the page came through the application's scheme and that the bridge is in place
// before any call is made.
void check_page(WebKitWebView* view, const Fixture& f) {
  check_eq(eval(view, "return location.href;"), std::string(tv::shell::kAppUrl), "page address");
  check_eq(eval(view, "return document.title;"), "window test page", "page served through the scheme");
  check(!f.requests->empty() && f.requests->front() == "/", "first request is the page",
        f.requests->empty() ? "none" : f.requests->front());
  check_eq(eval(view, "return typeof window.__TOLVANGER__.invoke + ' ' + typeof window.__TOLVANGER__.listen;"),
           "function function", "bridge present at load");
  // Had the assignment taken, typeof would read "object"; "function" shows the property kept its
  // value.
  check_eq(eval(view, "window.__TOLVANGER_POST__ = null; return typeof window.__TOLVANGER_POST__;"), "function",
           "bridge transport cannot be replaced");
  // The fetch goes through the same scheme handler; headers.get gives null for an absent header,
  // which arrives here as JSON null.
  check_eq(eval(view, R"JS(const r = await fetch("/");
    return [r.status, r.headers.get("content-type"), r.headers.get("content-security-policy")];)JS"),
           Json::array({200, "text/html", nullptr}), "page answered with its type and no content security policy");
  // Written and read back in one script, so this shows storage is allowed on the scheme's origin,
  // not that it lasts across runs.
  check_eq(eval(view, R"JS(localStorage.setItem("tolvanger-check", "kept");
    return localStorage.getItem("tolvanger-check");)JS"),
           "kept", "local storage usable");
}

void check_calls(WebKitWebView* view) {
  // Maps each promise to {ok: value} or {err: reason}, so accepted and refused calls compare as
  // plain JSON; undefined becomes null because JSON has no undefined.
  auto outcome = [&](const std::string& call) {
    return eval(view, "return await " + call + ".then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));");
  };
  // The expected texts are exact error strings; rewording them in the product breaks these checks.
  check_eq(outcome("window.__TOLVANGER__.invoke('no_such_command', {})"),
           Json{{"err", "Command no_such_command not found"}}, "unknown command rejected with the text");
  check_eq(outcome("window.__TOLVANGER__.invoke('plugin:app|version')"), Json{{"ok", "0.2.2"}}, "version query");
  // Refused by the window's grant, so this call does not end the test process.
  check_eq(outcome("window.__TOLVANGER__.invoke('plugin:process|exit', {code: 3})"),
           Json{{"err", "Command plugin:process|exit is not allowed in window \"main\""}}, "exit refused by the grant");
  check_eq(
      outcome("window.__TOLVANGER__.invoke('plugin:shell|open', {path: 'file:///etc/passwd'})"),
      Json{{"err", "Refused to open \"file:///etc/passwd\": only http, https, mailto and tel links can be opened"}},
      "link outside the scope refused");
  // A Uint8Array is sent as a bytes payload; save_config wants a keyed object, so its error shows
  // the bytes arrived as bytes.
  check_eq(outcome("window.__TOLVANGER__.invoke('save_config', new Uint8Array([1, 2, 3]))"),
           Json{{"err",
                 "invalid args `config` for command `save_config`: command save_config expected a value for key "
                 "config but the IPC call used a bytes payload"}},
           "bytes payload reaches the command as bytes");

  // Events sent from a worker thread arrive in order, all before the reply.
  Json order = eval(view, R"JS(
    const seen = [];
    const unlisten = window.__TOLVANGER__.listen("test-tick", p => seen.push(p.i));
    const reply = await window.__TOLVANGER__.invoke("emit_test_events", {count: 50});
    seen.push(reply);
    unlisten();
    return seen;)JS");
  // Expected order: 0 to 49 from the listener, then "done" from the reply, 51 items in all.
  Json want = Json::array();
  for (int i = 0; i < 50; ++i) want.push_back(i);
  want.push_back("done");
  check_eq(order, want, "50 events in order before the reply");

  // Far more frames than may be on their way at once: the flood arrives
  // whole only if the page acknowledges every batch.
  Json flood = eval(view, R"JS(
    let n = 0, inOrder = true;
    const unlisten = window.__TOLVANGER__.listen("test-tick", p => { if (p.i !== n) inOrder = false; n += 1; });
    const reply = await window.__TOLVANGER__.invoke("emit_test_events", {count: 100000});
    unlisten();
    return [n, inOrder, reply];)JS");
  // n counts ticks and inOrder turns false at the first index that differs from the count, so a
  // lost, doubled or reordered event shows either way.
  check_eq(flood, Json::array({100000, true, "done"}), "a flood of events acknowledged batch by batch");

  Json channel = eval(view, R"JS(
    const got = [];
    const ch = window.__TOLVANGER__.channel(m => got.push(m));
    const reply = await window.__TOLVANGER__.invoke("send_test_channel", {channel: ch.id});
    got.push(reply);
    return got;)JS");
  // Both sends in send_test_channel run before it returns, so both messages must precede its
  // reply.
  check_eq(channel, Json::array({Json{{"n", 1}}, Json{{"n", 2}}, "sent"}), "channel messages before the reply");
}

void check_navigation(WebKitWebView* view, const Fixture& f) {
  // Counting from the current size lets the wait end on this navigation's refusal rather than an
  // earlier one.
  const std::size_t before = f.denied->size();
  // The script only assigns, so eval returns once the assignment runs; the refusal comes later,
  // hence the wait.
  eval(view, "location.href = 'https://example.invalid/elsewhere';");
  pump_until([&] { return f.denied->size() > before; });
  check_eq(f.denied->back(), "https://example.invalid/elsewhere", "navigation off the origin refused");
  check_eq(eval(view, "return location.href;"), std::string(tv::shell::kAppUrl), "page stays on its origin");
  // window.open gives null when no window is created.
  check_eq(eval(view, "return window.open('tolvanger://localhost/other') === null;"), true, "no new windows");
}

// When several visible top levels match, the last in GTK's list wins; null while none is shown, so
// callers poll it under pump_until.
GtkWidget* find_dialog(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Each invoke is started without await and its promise kept on window, the dialog is found among
// the top levels and answered with gtk_dialog_response, then the promise is awaited.
void check_dialogs(WebKitWebView* view, GtkWindow* main_window, const Fixture& f) {
  // The folder must exist to be chosen; under the temporary home its path is known in advance.
  const fs::path folder = f.temp / "models";
  fs::create_directories(folder);
  // The call stays open while the dialog is up.
  eval(view, R"JS(window.__chosen = window.__TOLVANGER__.invoke("plugin:dialog|open",
                    {options: {directory: true, title: "Choose model storage folder"}})
                  .then(v => ({ok: v}), e => ({err: e}));)JS");
  GtkWidget* chooser = nullptr;
  // Polls because the dialog appears only after the host has handled the invoke.
  pump_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
  check_eq(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose model storage folder", "folder dialog title");
  check(gtk_window_get_modal(GTK_WINDOW(chooser)) && gtk_window_get_transient_for(GTK_WINDOW(chooser)) == main_window,
        "folder dialog modal to main");
  check(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "folder dialog chooses folders");
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), folder.c_str());
  // The chooser takes the new filename asynchronously, so this waits until it reports the folder
  // back; accepting sooner could answer with another folder.
  pump_until([&] {
    tv::gtk::GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
    return name && folder == name.get();
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  check_eq(eval(view, "return await window.__chosen;"), Json{{"ok", folder.string()}}, "chosen folder answered");

  eval(view, R"JS(window.__chosen = window.__TOLVANGER__.invoke("plugin:dialog|open", {options: {directory: true}})
                  .then(v => ({ok: v}), e => ({err: e}));)JS");
  pump_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
  // Cancel must resolve the call, not reject it, so the answer is {ok: null}.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  check_eq(eval(view, "return await window.__chosen;"), Json{{"ok", nullptr}}, "cancelled dialog answers null");

  eval(view, R"JS(window.__asked = window.__TOLVANGER__.invoke("plugin:dialog|ask", {message: "Remove it?"})
                  .then(v => ({ok: v}), e => ({err: e}));)JS");
  GtkWidget* ask = nullptr;
  pump_until([&] { return (ask = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; });
  check(gtk_window_get_transient_for(GTK_WINDOW(ask)) == main_window, "question modal to main");
  // Yes arrives in the reply as true.
  gtk_dialog_response(GTK_DIALOG(ask), GTK_RESPONSE_YES);
  check_eq(eval(view, "return await window.__asked;"), Json{{"ok", true}}, "question answered yes");
}

// The stock actions of a menu's entries, in order (separators as NO_ACTION).
std::vector<int> menu_actions(WebKitContextMenu* menu) {
  // A separator reports NO_ACTION as its stock action, which is why the cases spell separators as
  // sep.
  std::vector<int> actions;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    actions.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(l->data)));
  return actions;
}

// NO_ACTION stands for a separator; the returned GObjectPtr owns the menu.
tv::gtk::GObjectPtr<WebKitContextMenu> make_menu(const std::vector<WebKitContextMenuAction>& actions) {
  tv::gtk::GObjectPtr<WebKitContextMenu> menu(webkit_context_menu_new());
  for (auto a : actions)
    webkit_context_menu_append(menu.get(), a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                               ? webkit_context_menu_item_new_separator()
                                               : webkit_context_menu_item_new_from_stock_action(a));
  return menu;
}

void check_context_menu(WebKitWebView* view) {
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  constexpr auto back = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, forward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                 stop = WEBKIT_CONTEXT_MENU_ACTION_STOP, reload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
  constexpr auto copy = WEBKIT_CONTEXT_MENU_ACTION_COPY, cut = WEBKIT_CONTEXT_MENU_ACTION_CUT,
                 paste = WEBKIT_CONTEXT_MENU_ACTION_PASTE, all = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                 copy_link = WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
  // what labels the case, menu lists the entries given, left the stock actions expected after
  // trimming; an empty left means the menu is not shown.
  struct Case {
    const char* what;
    std::vector<WebKitContextMenuAction> menu;
    std::vector<int> left;
  };
  // E.g. the third case: copy, sep, back, forward, reload loses its navigation, which leaves a
  // trailing separator that goes too, so only copy stays.
  const std::vector<Case> cases = {
      {"a page's menu keeps no navigation", {back, forward, stop, reload}, {}},
      {"a text field's menu keeps its editing entries", {cut, copy, paste, sep, all}, {cut, copy, paste, sep, all}},
      {"a selection's menu keeps copy, without the separator left at its end",
       {copy, sep, back, forward, reload},
       {copy}},
      {"a link's menu keeps copying the link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, sep, copy_link},
       {copy_link}},
      {"separators left doubled become one", {copy, sep, reload, sep, paste}, {copy, sep, paste}},
  };
  for (const auto& c : cases) {
    auto menu = make_menu(c.menu);
    const bool shown = tv::gtk::trim_context_menu(menu.get());
    // trim_context_menu's result must be true exactly when some entry is left.
    check(menu_actions(menu.get()) == c.left && shown == !c.left.empty(), std::string("context menu: ") + c.what);
  }
  // The window's own view trims its menu, and shows none when nothing is left.
  auto menu = make_menu({back, forward, stop, reload});
  gboolean handled = FALSE;
  // Emitted with no event and no hit-test result; handled set to true, with an empty menu, means
  // the view trimmed it away and showed nothing.
  g_signal_emit_by_name(view, "context-menu", menu.get(), nullptr, nullptr, &handled);
  check(handled && webkit_context_menu_get_n_items(menu.get()) == 0, "the window shows no navigation menu");
  gboolean dark = FALSE;
  // The dark preference is a process-wide GTK setting, read from the default settings.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  check(dark, "menus and dialogs drawn in the dark variant");
}

// Takes the visible region, saves it as a PNG and checks one background pixel against the page's
// colour.
void keep_screenshot(WebKitWebView* view) {
  // Same stack-held pattern as in eval: the callback fills surface and sets done while pump_until
  // keeps this frame alive.
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } state;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        // The error is dropped; a null surface is reported by the check below.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  check(state.surface != nullptr, "snapshot taken");
  if (!state.surface) return;
  fs::create_directories(TV_ARTIFACTS_DIR);
  const std::string path = std::string(TV_ARTIFACTS_DIR) + "/gtk_window.png";
  check(cairo_surface_write_to_png(state.surface, path.c_str()) == CAIRO_STATUS_SUCCESS, "screenshot kept", path);
  // The page's own background, drawn for real: a pixel well away from the text.
  cairo_surface_flush(state.surface);
  const int w = cairo_image_surface_get_width(state.surface), h = cairo_image_surface_get_height(state.surface);
  // Reads the pixel at half the width and three quarters of the height; e.g. on 800 x 600 that is
  // row 450, column 400, byte 450 * stride + 1600.
  const unsigned char* px = cairo_image_surface_get_data(state.surface) +
                            static_cast<std::ptrdiff_t>(h * 3 / 4) * cairo_image_surface_get_stride(state.surface) +
                            (w / 2) * 4;
  // Each pixel is one native-endian 32-bit ARGB word, so masking off the top byte leaves the RGB
  // to compare with #18181b.
  const std::uint32_t argb = *reinterpret_cast<const std::uint32_t*>(px);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", argb);
  check((argb & 0xffffffu) == 0x18181bu, "page rendered", hex);
  // The surface is owned here; the early return above is taken only when it is null.
  cairo_surface_destroy(state.surface);
}

// All checks run in sequence inside one idle callback; each eval nests the main loop through
// pump_until, so the page and host keep working while this is on the stack.
gboolean run_checks(gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  tv::gtk::WebWindow* window = f->host->window();
  check_window(window->window());
  check_page(window->view(), *f);
  check_calls(window->view());
  check_navigation(window->view(), *f);
  check_dialogs(window->view(), window->window(), *f);
  check_context_menu(window->view());
  keep_screenshot(window->view());
  // Under the temporary XDG_DATA_HOME, so its presence shows where the host put the web data.
  check(fs::is_directory(f->temp / "data" / "com.tolvanger.app"), "web data kept in the application's folder");
  // Closing the window ends the loop, as it ends the product.
  gtk_window_close(window->window());
  // Removing the source makes this callback run once.
  return G_SOURCE_REMOVE;
}

// started points to main's flag and fixture to main's Fixture, both on main's stack for the whole
// run.
struct LoadWatch {
  bool* started;
  Fixture* fixture;
};

// The checks start once, when the page has loaded.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  // Only the first finished load counts; any later one leaves the checks alone.
  if (event != WEBKIT_LOAD_FINISHED || *watch->started) return;
  *watch->started = true;
  // Deferred to an idle callback so the checks, which nest the main loop, do not run inside the
  // signal emission.
  g_idle_add(run_checks, watch->fixture);
}

void add_test_commands(tv::shell::CommandTable& table) {
  using tv::shell::AppHandle;
  // Each tick carries its index so the page can check order; "done" is returned only after every
  // emit.
  table.add<std::uint32_t>("emit_test_events", tv::shell::RunMode::async, {"count"},
                           [](const AppHandle& app, std::uint32_t count) -> tv::Result<Json> {
                             for (std::uint32_t i = 0; i < count; ++i) app.emit("test-tick", Json{{"i", i}});
                             return Json("done");
                           });
  // Sends two messages on the channel id the page passed, then replies, giving the order
  // check_calls expects.
  table.add<std::uint64_t>("send_test_channel", tv::shell::RunMode::async, {"channel"},
                           [](const AppHandle& app, std::uint64_t channel) -> tv::Result<Json> {
                             app.send_channel(channel, Json{{"n", 1}});
                             app.send_channel(channel, Json{{"n", 2}});
                             return Json("sent");
                           });
}

}  // namespace

// Sets up a throwaway home, starts the product's context, application and GTK host with the test
// page, runs the loop until the checks close the window, then reports and exits.
int main() {
  // Nothing of the user's: every folder the web view could write is ours.
  std::string tmpl = (fs::temp_directory_path() / "tv-window-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, hence the mutable string; failing here exits with 2,
  // apart from the 1 kept for failed checks.
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path temp = tmpl;
  ::setenv("HOME", temp.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  // The file chooser keeps its settings in memory: no session bus here.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  tv::log::init_from_env();

  // The product's start-up, with a page of the test's own.
  auto context = tv::build_context_on_own_thread([] { return tv::shell::build_app_context({}); });
  tv::gtk::GtkMainLoop loop;
  tv::gtk::WindowHost host;
  auto app = tv::make_application(std::move(context), loop, host, host.services());
  // Added before host.run so the page can call them.
  add_test_commands(app->commands);

  std::vector<std::string> requests, denied;
  Fixture fixture{&host, &requests, &denied, temp};
  // Only "/" is answered; every other path is still recorded and gets no response.
  tv::gtk::AssetResolver page = [&](std::string_view path) -> std::optional<tv::shell::AssetResponse> {
    requests.emplace_back(path);
    if (path != "/") return std::nullopt;
    return tv::shell::AssetResponse{"/index.html", kTestPage, "text/html"};
  };
  bool started = false;
  // Blocks until the main loop ends; the callback attaches the navigation handler and the load
  // watch to the window.
  auto ran = host.run(*app, page, [&](tv::gtk::WebWindow& w) {
    w.on_navigation_denied = [&](std::string_view uri) { denied.emplace_back(uri); };
    auto* watch = new LoadWatch{&started, &fixture};
    g_signal_connect(w.view(), "load-changed", G_CALLBACK(on_load_changed), watch);
  });
  check(ran.has_value(), "window loop ran", ran ? "" : ran.error().message());
  // Without this, a page that never loaded would run no checks and read as a pass.
  check(started, "page finished loading");
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing; such a failure is ignored.
  fs::remove_all(temp, ec);
  std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
  // Flushes every stream, since _Exit below skips the normal flushing at exit.
  std::fflush(nullptr);
  // As the product does: leave without stopping the workers.
  std::_Exit(g_failures ? 1 : 0);
}
