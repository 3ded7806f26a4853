// A stand-in for the web view runtime's client library. The window under test
// loads it from the folder the registry names, makes its environment,
// controller and web view through it, and calls on them as it would on the
// runtime's; every call is written to a log that the tests read. The tests
// play the page through the exported tv_fake_* functions, which run on the
// window's thread, as the runtime raises its events there.
//
// As the runtime does, it completes adding the page's script later, from the
// window's message loop, and only then is the script ready. Its page takes
// every batch of events the window posts and acknowledges it, as the page's
// bridge does, unless a test has it stop taking them.
//
// A host that runs as a program of its own (tolvanger.exe) cannot be called
// into: there TV_FAKE_WEBVIEW2_LOG names a file each call is appended to as
// well, and TV_FAKE_WEBVIEW2_PAGE a file of texts, one a line, that the page
// at the application's origin posts once the web view was told to navigate.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/win32/com.hpp"
#include "desktop/win32/webview2.hpp"
#include "platform/windows/wide.hpp"

namespace {

using namespace tv::win32::wv2;

std::string narrow(const wchar_t* w) {
  if (!w) return "(null)";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// A copy the caller frees with CoTaskMemFree, as the runtime's texts are.
LPWSTR copy_out(const std::wstring& s) {
  auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

std::mutex log_mutex;
std::vector<std::string> calls;

void record(std::string line) {
  std::lock_guard lock(log_mutex);
  if (const char* file = std::getenv("TV_FAKE_WEBVIEW2_LOG")) {
    if (FILE* f = std::fopen(file, "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  calls.push_back(std::move(line));
}

// The message that makes the window's thread play the page's texts.
constexpr UINT kPlayPage = WM_APP + 1;
// The message that runs a task posted to the window's thread.
constexpr UINT kPosted = WM_APP + 2;

template <class I>
using Object = tv::win32::ComObject<I>;

class Settings final : public Object<ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override {
    record("settings web-messages " + std::to_string(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    record("settings dev-tools " + std::to_string(on));
    return S_OK;
  }
};

class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string headers, body;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_out(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    if (r) r->AddRef();
    if (response) response->Release();
    response = static_cast<Response*>(r);
    return S_OK;
  }
  Response* response = nullptr;

 private:
  Request* request_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_out(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_out(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  std::wstring uri_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = copy_out(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = copy_out(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

// The handlers the window added, one of each kind.
struct Handlers {
  ICoreWebView2NavigationStartingEventHandler* navigation = nullptr;
  ICoreWebView2NavigationStartingEventHandler* frame_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* new_window = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* message = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* resource = nullptr;
  ICoreWebView2ProcessFailedEventHandler* process_failed = nullptr;
};

template <class H>
HRESULT keep(H*& slot, H* handler, EventRegistrationToken* token, const char* name) {
  record(std::string("handler ") + name);
  if (handler) handler->AddRef();
  if (slot) slot->Release();
  slot = handler;
  if (token) token->value = 1;
  return S_OK;
}

class WebView;
WebView* the_view = nullptr;
HWND the_parent = nullptr;
HWND the_helper = nullptr;

// What the runtime answers when it completes adding the page's script.
HRESULT script_result = S_OK;
// Whether the page takes the batches it is posted; the highest batch it
// was posted and has not acknowledged.
bool page_takes_batches = true;
std::uint64_t unacknowledged = 0;

// Runs `f` on the window's thread later, from its message loop.
void post_to_window(std::function<void()> f) {
  if (the_helper)
    ::PostMessageW(the_helper, kPosted, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(f))));
}

void post_from_page(std::wstring source, std::wstring text);

// The number a batch of events asks the page to acknowledge it under.
std::uint64_t ack_number(const std::string& text) {
  const auto at = text.rfind(",\"ack\":");
  if (!text.starts_with("{\"events\":") || at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + 7, nullptr, 10);
}

// The page has taken every batch up to `n`.
void acknowledge(std::uint64_t n) {
  post_to_window([n] { post_from_page(L"https://tolvanger.localhost/", L"{\"ack\":" + std::to_wstring(n) + L"}"); });
}

class WebView final : public Object<ICoreWebView2> {
 public:
  Handlers handlers;
  std::wstring script;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    record("settings");
    *out = new Settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(handlers.navigation, h, t, "NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return keep(handlers.frame_navigation, h, t, "FrameNavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return keep(handlers.process_failed, h, t, "ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR s, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    record("script");
    script = s ? s : L"";
    if (!done) return S_OK;
    done->AddRef();
    post_to_window([done] {
      record(SUCCEEDED(script_result) ? "script added" : "script failed");
      done->Invoke(script_result, SUCCEEDED(script_result) ? L"script-1" : nullptr);
      done->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
    std::string text = narrow(message);
    if (const std::uint64_t n = ack_number(text)) {
      if (page_takes_batches)
        acknowledge(n);
      else
        unacknowledged = n;
    }
    record("post " + std::move(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(handlers.message, h, t, "WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(handlers.new_window, h, t, "NewWindowRequested");
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(handlers.resource, h, t, "WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    record("filter " + narrow(uri) + " " + std::to_string(context));
    return S_OK;
  }
};

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    record("focus " + std::to_string(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    record("parent moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record("visible " + std::to_string(v));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    record("web view");
    if (!the_view) the_view = new WebView;
    the_view->AddRef();
    *out = the_view;
    return S_OK;
  }
};

// The page at `source` posts `text`; on the window's thread.
void post_from_page(std::wstring source, std::wstring text) {
  if (!the_view || !the_view->handlers.message) return;
  auto* args = new MessageArgs(std::move(source), std::move(text));
  the_view->handlers.message->Invoke(the_view, args);
  args->Release();
}

// The texts of TV_FAKE_WEBVIEW2_PAGE, posted by the page one by one, as
// the page's bridge posts its calls.
void play_page() {
  const char* file = std::getenv("TV_FAKE_WEBVIEW2_PAGE");
  if (!file) return;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) post_from_page(L"https://tolvanger.localhost/", tv::platform::win::widen(line));
}

// Runs the function a WM_APP message points at, on the window's thread.
LRESULT CALLBACK helper_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP) {
    (*reinterpret_cast<std::function<void()>*>(lp))();
    return 0;
  }
  if (msg == kPlayPage) {
    play_page();
    return 0;
  }
  if (msg == kPosted) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The page loads after the navigation returned, as the runtime's does.
HRESULT STDMETHODCALLTYPE WebView::Navigate(LPCWSTR uri) {
  record("navigate " + narrow(uri));
  if (the_helper && std::getenv("TV_FAKE_WEBVIEW2_PAGE")) ::PostMessageW(the_helper, kPlayPage, 0, 0);
  return S_OK;
}

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    record("controller");
    the_parent = parent;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &helper_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TvFakeWebViewHelper";
    ::RegisterClassW(&wc);
    the_helper =
        ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    auto* controller = new Controller;
    h->Invoke(S_OK, controller);
    controller->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto* r = new Response;
    r->status = status;
    r->headers = narrow(headers);
    if (content) {
      char buf[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
    }
    *out = r;
    return S_OK;
  }
};

// Runs `f` on the window's thread and waits for it.
void on_window_thread(std::function<void()> f) {
  if (the_helper) ::SendMessageW(the_helper, WM_APP, 0, reinterpret_cast<LPARAM>(&f));
}

int copy_text(const std::string& s, char* out, int size) {
  if (out && size > 0) {
    const int n = std::min<int>(size - 1, static_cast<int>(s.size()));
    std::copy(s.data(), s.data() + n, out);
    out[n] = '\0';
  }
  return static_cast<int>(s.size());
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running, int runtime_kind, LPCWSTR data_folder, IUnknown*,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("environment " + std::to_string(check_running) + " " + std::to_string(runtime_kind) + " " +
         narrow(data_folder));
  auto* environment = new Environment;
  handler->Invoke(S_OK, environment);
  environment->Release();
  return S_OK;
}

// The calls so far, one a line; answers the length of the whole log.
__declspec(dllexport) int tv_fake_log(char* out, int size) {
  std::lock_guard lock(log_mutex);
  std::string all;
  for (const auto& c : calls) all += c + "\n";
  return copy_text(all, out, size);
}

// How many of the calls so far begin with `prefix`.
__declspec(dllexport) int tv_fake_count(const char* prefix) {
  std::lock_guard lock(log_mutex);
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [prefix](const std::string& c) { return c.starts_with(prefix); }));
}

__declspec(dllexport) HWND tv_fake_parent() { return the_parent; }

__declspec(dllexport) int tv_fake_script(char* out, int size) {
  std::string s;
  on_window_thread([&] { s = the_view ? narrow(the_view->script.c_str()) : ""; });
  return copy_text(s, out, size);
}

// Adding the page's script completes with `result` from now on.
__declspec(dllexport) void tv_fake_script_result(HRESULT result) { script_result = result; }

// The page stops taking the batches it is posted (0), or takes them again
// (1), the ones posted meanwhile first.
__declspec(dllexport) void tv_fake_page_takes_batches(int on) {
  on_window_thread([on] {
    page_takes_batches = on != 0;
    if (page_takes_batches && unacknowledged) acknowledge(std::exchange(unacknowledged, 0));
  });
}

// A process of the web view fails: answers whether the window had a handler for it.
__declspec(dllexport) int tv_fake_process_failed() {
  int handled = 0;
  on_window_thread([&] {
    if (!the_view || !the_view->handlers.process_failed) return;
    auto* args = new ProcessFailedArgs;
    the_view->handlers.process_failed->Invoke(the_view, args);
    args->Release();
    handled = 1;
  });
  return handled;
}

// The page (or a frame when `frame`) starts to go to `uri`: answers whether
// the window cancelled it, or -1 when no handler was added.
__declspec(dllexport) int tv_fake_navigate(const wchar_t* uri, int frame) {
  int cancelled = -1;
  on_window_thread([&] {
    auto* h = !the_view ? nullptr : frame ? the_view->handlers.frame_navigation : the_view->handlers.navigation;
    if (!h) return;
    auto* args = new NavigationArgs(uri);
    h->Invoke(the_view, args);
    cancelled = args->cancel;
    args->Release();
  });
  return cancelled;
}

// The page asks for a window of its own: answers whether the window
// handled (refused) it, or -1 when no handler was added.
__declspec(dllexport) int tv_fake_new_window(const wchar_t* uri) {
  int handled = -1;
  on_window_thread([&] {
    if (!the_view || !the_view->handlers.new_window) return;
    auto* args = new NewWindowArgs(uri);
    the_view->handlers.new_window->Invoke(the_view, args);
    handled = args->handled;
    args->Release();
  });
  return handled;
}

// The page at `source` posts `text`.
__declspec(dllexport) void tv_fake_message(const wchar_t* source, const wchar_t* text) {
  on_window_thread([&] { post_from_page(source, text); });
}

// The page requests `uri`: answers the response's status (0 when none was
// given) with its headers and body.
__declspec(dllexport) int tv_fake_request(const wchar_t* uri, char* headers, int headers_size, char* body,
                                          int body_size) {
  int status = 0;
  on_window_thread([&] {
    if (!the_view || !the_view->handlers.resource) return;
    auto* args = new ResourceArgs(uri);
    the_view->handlers.resource->Invoke(the_view, args);
    if (args->response) {
      status = args->response->status;
      copy_text(args->response->headers, headers, headers_size);
      copy_text(args->response->body, body, body_size);
    }
    args->Release();
  });
  return status;
}

}  // extern "C"
