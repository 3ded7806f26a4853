#include "desktop/win32/web_window.hpp"

#include <shlwapi.h>

#include "core/util/log.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"

namespace tv::win32 {
namespace {

constexpr std::string_view kLog = "tolvanger::webview";

using platform::win::narrow;
using platform::win::widen;

constexpr const wchar_t* kWindowClass = L"TolvangerWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;
// The icon resource of the executable (resources/windows/tolvanger.rc).
constexpr int kIconResource = 1;

// Defines the one function through which the bridge reaches the backend and
// hands the bridge every web message that comes back; runs before the
// bridge and before any script of the page.
constexpr const char* kPrelude = R"JS((function () {
  "use strict";
  var view = window.chrome && window.chrome.webview;
  if (!view || window.__TOLVANGER_POST__) return;
  Object.defineProperty(window, "__TOLVANGER_POST__", {
    value: function (text) { view.postMessage(String(text)); },
    writable: false,
    configurable: false,
  });
  view.addEventListener("message", function (e) {
    if (typeof e.data === "string" && window.__TOLVANGER__) window.__TOLVANGER__.receive(e.data);
  });
})();
)JS";

// A text the runtime hands over, freed as its documentation asks.
std::string take_text(LPWSTR raw) {
  if (!raw) return {};
  std::string out = narrow(raw);
  ::CoTaskMemFree(raw);
  return out;
}

void show_error(std::string_view text) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(kNoRuntimeTitle).c_str(), MB_OK | MB_ICONERROR);
}

int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// The outer size of a window whose client area is `width` x `height`
// logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
  RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
  ::AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

}  // namespace

bool is_app_url(std::string_view url) {
  if (url.starts_with("blob:")) url.remove_prefix(5);
  return url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() && url[kAppOrigin.size()] == '/';
}

std::optional<std::string> app_path(std::string_view url) {
  if (url.starts_with("blob:") || !is_app_url(url)) return {};
  std::string_view path = url.substr(kAppOrigin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

WebWindow::WebWindow(const shell::WindowConfig& config, WebWindowHooks hooks)
    : label_(config.label),
      page_(config.page),
      min_width_(config.min_width),
      min_height_(config.min_height),
      hooks_(std::move(hooks)),
      lease_(make_lease()) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WebWindow::window_proc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a window before this one registered it

  hwnd_ = ::CreateWindowExW(kExStyle, kWindowClass, widen(config.title).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
  if (!hwnd_) return;
  // The inner size is in logical pixels: the window is sized at the DPI of
  // the monitor it opened on, and centred in that monitor's work area.
  const UINT dpi = ::GetDpiForWindow(hwnd_);
  const SIZE size = outer_size(config.width, config.height, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  int x = work.left, y = work.top;
  if (config.centered) {
    x += ((work.right - work.left) - size.cx) / 2;
    y += ((work.bottom - work.top) - size.cy) / 2;
  }
  ::SetWindowPos(hwnd_, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  maximized_ = config.maximized;
}

WebWindow::~WebWindow() {
  if (hwnd_) ::DestroyWindow(hwnd_);
}

Result<void> WebWindow::open(const Runtime& runtime, const std::filesystem::path& data_folder) {
  if (!hwnd_) return fail("the window could not be made: {}", platform::win::last_error_text());
  // Opened maximised; restoring it gives the centred window of the inner size.
  ::ShowWindow(hwnd_, maximized_ ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  ::UpdateWindow(hwnd_);
  return create_environment(runtime, data_folder,
                            [this](auto environment) { environment_ready(std::move(environment)); });
}

void WebWindow::environment_ready(Result<Com<wv2::ICoreWebView2Environment>> environment) {
  if (!environment) return fail_now(environment.error());
  if (!hwnd_) return;
  environment_ = std::move(*environment);
  auto handler =
      make_callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    wv2::ICoreWebView2Controller*>([this](HRESULT hr, wv2::ICoreWebView2Controller* controller) {
        controller_ready(hr, controller);
        return S_OK;
      });
  const HRESULT hr = environment_->CreateCoreWebView2Controller(hwnd_, handler.get());
  if (FAILED(hr)) fail_now(Error("the web view could not be made (" + hresult_text(hr) + ")"));
}

void WebWindow::controller_ready(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
  if (FAILED(hr) || !controller)
    return fail_now(Error("the web view could not be made (" + hresult_text(FAILED(hr) ? hr : E_FAIL) + ")"));
  if (!hwnd_) return;
  controller_ = Com<wv2::ICoreWebView2Controller>::share(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.out())) || !view_)
    return fail_now(Error("the web view could not be reached"));
  set_up_web_view();
}

void WebWindow::set_up_web_view() {
  Com<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(hooks_.dev_tools ? TRUE : FALSE);
  }

  // Every request to the application's origin is answered from memory.
  const std::wstring filter = widen(std::string(kAppOrigin) + "/*");
  view_->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceContextAll);

  wv2::EventRegistrationToken token{};
  auto on_request = make_callback<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
                                  wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); });
  view_->add_WebResourceRequested(on_request.get(), &token);
  // The window shows the application only: the page and its frames stay on
  // its origin (external links open through the shell plugin).
  auto on_navigation = make_callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                                     wv2::ICoreWebView2NavigationStartingEventArgs*>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        return navigation_starting(args, false);
      });
  auto on_frame_navigation = make_callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                                           wv2::ICoreWebView2NavigationStartingEventArgs*>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        return navigation_starting(args, true);
      });
  view_->add_NavigationStarting(on_navigation.get(), &token);
  view_->add_FrameNavigationStarting(on_frame_navigation.get(), &token);
  // One window only: a request for another is handled by refusing it.
  auto on_new_window = make_callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
                                     wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
      [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); });
  view_->add_NewWindowRequested(on_new_window.get(), &token);
  auto on_message = make_callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                  wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        return message_received(args);
      });
  view_->add_WebMessageReceived(on_message.get(), &token);
  // A process of the web view that ends (the page's, out of memory, or the
  // browser's) would leave the window blank for good.
  auto on_failed = make_callback<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                                 wv2::ICoreWebView2ProcessFailedEventArgs*>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*) {
        process_failed();
        return S_OK;
      });
  view_->add_ProcessFailed(on_failed.get(), &token);

  fit_to_client();
  controller_->put_IsVisible(TRUE);
  // The window opened active, before the web view was there to take the keys.
  if (::GetActiveWindow() == hwnd_) focus_web_view();

  // The bridge is in every document only once the runtime has completed
  // adding it: the page is loaded from there, never before.
  const std::wstring script = widen(std::string(kPrelude) + hooks_.bridge_script);
  auto on_added =
      make_callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
          [this](HRESULT hr, LPCWSTR) {
            bridge_ready(hr);
            return S_OK;
          });
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), on_added.get());
  if (FAILED(hr)) bridge_ready(hr);
}

void WebWindow::bridge_ready(HRESULT hr) {
  if (!view_) return;
  if (FAILED(hr))
    return fail_now(Error("the page's bridge could not be added to the web view (" + hresult_text(hr) + ")"));
  hr = show_page();
  if (FAILED(hr)) fail_now(Error("the page could not be loaded in the web view (" + hresult_text(hr) + ")"));
}

HRESULT WebWindow::show_page() {
  std::string uri = std::string(kAppOrigin) + "/";
  if (page_ != "index.html") uri += page_;
  return view_->Navigate(widen(uri).c_str());
}

void WebWindow::process_failed() {
  // The page that was there takes no more batches.
  frames_.let_go();
  if (!view_) return;
  if (!may_reload_) {
    log::error(kLog,
               "a process of the web view failed again before the page loaded anew could start; "
               "the page is not loaded again");
    return;
  }
  may_reload_ = false;
  log::warn(kLog, "a process of the web view failed; the page is loaded anew");
  // When even that fails (the browser's own process is gone), the user is
  // told rather than left with a blank window.
  if (const HRESULT hr = show_page(); FAILED(hr))
    fail_now(
        Error("a process of the web view failed and the page could not be loaded again (" + hresult_text(hr) + ")"));
}

void WebWindow::deliver(const std::string& text) {
  if (view_) view_->PostWebMessageAsString(widen(text).c_str());
}

void WebWindow::deliver_events(std::span<const std::string> events, shell::Receipt receipt) {
  // Without a web view no page can acknowledge, so nothing is held.
  if (!view_) return;
  deliver(frames_.frame(events, std::move(receipt)));
}

std::shared_ptr<shell::LeasedPage> WebWindow::make_lease() {
  return std::make_shared<shell::LeasedPage>([this](shell::Frame, const std::string& text) { deliver(text); },
                                             [this](const std::vector<std::string>& events, shell::Receipt receipt) {
                                               deliver_events(events, std::move(receipt));
                                             });
}

HRESULT WebWindow::serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const auto path = app_path(take_text(raw));
  std::optional<shell::AssetResponse> asset;
  if (path && hooks_.resolve) asset = hooks_.resolve(*path);

  // No content security policy is sent, on Linux neither.
  Com<IStream> body;
  Com<wv2::ICoreWebView2WebResourceResponse> response;
  HRESULT hr = E_FAIL;
  if (asset) {
    body = Com<IStream>::adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                                   static_cast<UINT>(asset->bytes.size())));
    const std::wstring headers = widen("Content-Type: " + asset->content_type);
    hr = environment_->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.out());
  } else {
    body = Com<IStream>::adopt(::SHCreateMemStream(nullptr, 0));
    hr = environment_->CreateWebResourceResponse(body.get(), 404, L"Not Found", L"", response.out());
  }
  if (SUCCEEDED(hr) && response) args->put_Response(response.get());
  return S_OK;
}

HRESULT WebWindow::navigation_starting(wv2::ICoreWebView2NavigationStartingEventArgs* args, bool frame) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  if (!is_app_url(take_text(raw))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (frame) return S_OK;
  // A page loaded anew is another page: work under way for the one before
  // (a chat reply) ends, its late answers and events find nothing, and the
  // batches it had not taken will not be taken.
  lease_ = make_lease();
  frames_.let_go();
  return S_OK;
}

HRESULT WebWindow::message_received(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the application's own page may call the backend.
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  if (!is_app_url(take_text(raw))) return S_OK;
  raw = nullptr;
  // A message that is not text is no call of the bridge's.
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || !raw) return S_OK;
  const std::string text = take_text(raw);
  // The page runs: should its process fail, it may be loaded anew once more.
  may_reload_ = true;
  if (frames_.take_ack(text)) return S_OK;
  if (hooks_.receive) hooks_.receive(text, label_, lease_);
  return S_OK;
}

void WebWindow::fit_to_client() {
  if (!controller_ || !hwnd_) return;
  RECT client{};
  ::GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

void WebWindow::focus_web_view() {
  if (controller_) controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
}

void WebWindow::fail_now(Error error) {
  if (on_failure) on_failure(error);
  if (hwnd_) ::DestroyWindow(hwnd_);
}

LRESULT CALLBACK WebWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // The messages of the creation itself come before CreateWindowExW returns.
    static_cast<WebWindow*>(create->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<WebWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT WebWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE: fit_to_client(); return 0;
    case WM_MOVE:
      // The web view places its own pop-ups (a select's list, a date
      // picker) and tells assistive tools where it is from the window.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ACTIVATE: {
      // The keyboard goes to the page, not to the frame around it. The
      // default handling gives the focus to this window, so it runs first.
      const LRESULT done = ::DefWindowProcW(hwnd_, msg, wp, lp);
      if (LOWORD(wp) != WA_INACTIVE && HIWORD(wp) == 0) focus_web_view();
      return done;
    }
    case WM_GETMINMAXINFO: {
      // The minimum is of the inner size, in logical pixels at the window's DPI.
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      const SIZE min = outer_size(min_width_, min_height_, ::GetDpiForWindow(hwnd_));
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the size the system suggests
      // keeps the same logical size there.
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // Closing the window ends the program, as on Linux.
      frames_.let_go();
      if (controller_) controller_->Close();
      view_ = {};
      controller_ = {};
      environment_ = {};
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd_, msg, wp, lp);
}

int run_window(const shell::WindowConfig& config, const std::string& identifier, WebWindowHooks hooks) {
  auto runtime = find_runtime();
  if (!runtime) {
    show_error(kNoRuntimeMessage);
    return kNoWebViewExit;
  }
  // The web view lives in a single-threaded apartment on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<Error> failed;
  {
    auto attached = std::move(hooks.attached);
    WebWindow window(config, std::move(hooks));
    window.on_failure = [&failed](const Error& e) { failed = e; };
    if (attached) attached(&window);
    auto opened = window.open(*runtime, platform::web_data_dir(identifier));
    if (!opened) failed = opened.error();
    if (!failed) {
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    if (attached) attached(nullptr);
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!failed) return 0;
  // The quit that closing the window posted would end the message box at once.
  MSG quit;
  while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  show_error("The Microsoft Edge WebView2 Runtime could not be started: " + failed->full());
  return kNoWebViewExit;
}

}  // namespace tv::win32
