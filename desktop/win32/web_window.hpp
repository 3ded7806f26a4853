#pragma once
// The application's one window on Windows: a Win32 window whose client area
// the system web view fills. The page is served from memory to the
// application's own origin; the page's calls arrive as web messages and the
// replies, events and channel messages go back as web messages, each one
// text of the page protocol (desktop/shell/wire), never spliced into script.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/context.hpp"
#include "desktop/shell/page.hpp"
#include "desktop/shell/pending_frames.hpp"
#include "desktop/win32/runtime.hpp"

namespace tv::win32 {

// The page's origin in the web view. The runtime serves an https origin
// that no network answers (the ".localhost" domain) from our request
// filter; the scheme of the other host is not one it can register here.
inline constexpr std::string_view kAppOrigin = "https://tolvanger.localhost";

// True for an address on the application's origin (exactly, then a path);
// a blob: address the page made itself belongs to it too.
[[nodiscard]] bool is_app_url(std::string_view url);

// The request path of an address on the application's origin, without its
// query and fragment ("/chat" of ".../chat?x#y"); nothing for another origin.
[[nodiscard]] std::optional<std::string> app_path(std::string_view url);

struct WebWindowHooks {
  // Answers one request path of the page (the asset lookup in the product).
  shell::AssetResolver resolve;
  // One text from the page in window `label`; answers go through `page`.
  std::function<void(std::string_view text, const std::string& label, std::weak_ptr<shell::Page> page)> receive;
  // The page's bridge, run in every document before the page's own scripts.
  std::string bridge_script;
  // The web view's tools for developers; off in the product's release builds.
  bool dev_tools = false;
  // Told of the window once it is made, and of nullptr when it is gone:
  // the host delivers events and channel messages through it meanwhile.
  std::function<void(class WebWindow*)> attached;
};

class WebWindow {
 public:
  // Creates the window of `config` (not shown yet).
  WebWindow(const shell::WindowConfig& config, WebWindowHooks hooks);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Shows the window and starts the web view in it, from `runtime`'s
  // environment with its data in `data_folder`; the page loads once the
  // web view is up and the bridge is in place. Fails when the runtime
  // cannot start.
  [[nodiscard]] Result<void> open(const Runtime& runtime, const std::filesystem::path& data_folder);

  // Hands one text of the page protocol to the page. A text for a web view
  // that is not up yet is dropped, as events are fire-and-forget.
  void deliver(const std::string& text);
  // A batch of events as one text; `receipt` is held until the page has
  // dispatched it (or has gone).
  void deliver_events(std::span<const std::string> events, shell::Receipt receipt);

  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  [[nodiscard]] const std::string& label() const { return label_; }

  // Told when the web view could not be made after the window opened, or
  // its page could not be shown again after its process failed; the window
  // then closes.
  std::function<void(const Error&)> on_failure;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void environment_ready(Result<Com<wv2::ICoreWebView2Environment>> environment);
  void controller_ready(HRESULT hr, wv2::ICoreWebView2Controller* controller);
  void set_up_web_view();
  void bridge_ready(HRESULT hr);
  [[nodiscard]] HRESULT show_page();
  void process_failed();
  void fit_to_client();
  void focus_web_view();
  void fail_now(Error error);
  [[nodiscard]] std::shared_ptr<shell::LeasedPage> make_lease();
  HRESULT serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT navigation_starting(wv2::ICoreWebView2NavigationStartingEventArgs* args, bool frame);
  HRESULT message_received(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);

  std::string label_;
  std::string page_;
  int min_width_ = 0, min_height_ = 0;
  bool maximized_ = false;
  WebWindowHooks hooks_;
  HWND hwnd_ = nullptr;
  Com<wv2::ICoreWebView2Environment> environment_;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
  // Where the answers to the page's calls go; made anew for every page the
  // web view loads and gone with the window, so an answer that comes later
  // is dropped.
  std::shared_ptr<shell::LeasedPage> lease_;
  shell::PendingFrames frames_;
  // Whether a failed process may cost a reload: once per failure, and not
  // again before the page loaded anew has spoken (else a page whose process
  // fails at every start would be loaded for ever).
  bool may_reload_ = true;
};

// Runs the window of `config` until it is closed and answers the process's
// exit code: 0 after the window closed; when no runtime is installed or it
// cannot start, the user is told in a message box and the code is
// kNoWebViewExit.
inline constexpr int kNoWebViewExit = 2;
[[nodiscard]] int run_window(const shell::WindowConfig& config, const std::string& identifier, WebWindowHooks hooks);

}  // namespace tv::win32
