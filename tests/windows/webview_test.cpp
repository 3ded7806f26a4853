// The window on the system web view, against the fake runtime of
// tests/doubles/fake_webview2: how the runtime is found, what the window
// calls on it and in which order, and what the window answers when the fake
// plays the page (requests, navigations, new windows, messages).
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/outbox.hpp"
#include "desktop/win32/dialogs.hpp"
#include "desktop/win32/host.hpp"
#include "desktop/win32/main_loop.hpp"
#include "desktop/win32/runtime.hpp"
#include "desktop/win32/web_window.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace tv::win32 {
namespace {

using testing::Detach;
using testing::message_box_text;
using testing::TempDir;
using testing::wait_for_box;
using testing::wait_until;

// What one scope's registration holds: the client entry's "pv" and
// "location", the update state's "EBWebView"; each left out when absent.
struct Registration {
  std::optional<std::wstring> version, location, state;
};

// One scope's runtime registration in the registry of the test prefix,
// removed with it.
class RuntimeEntry {
 public:
  RuntimeEntry(RuntimeScope scope, const Registration& r) : scope_(scope) {
    if (r.version || r.location) write(runtime_key(scope), {{L"pv", r.version}, {L"location", r.location}});
    if (r.state) write(runtime_state_key(scope), {{L"EBWebView", r.state}});
  }
  // A client entry of `version` in `location`, as the runtime's installer writes it.
  RuntimeEntry(RuntimeScope scope, const std::filesystem::path& location, const std::wstring& version)
      : RuntimeEntry(scope, Registration{version, location.native(), std::nullopt}) {}
  ~RuntimeEntry() { remove(scope_); }
  RuntimeEntry(const RuntimeEntry&) = delete;
  RuntimeEntry& operator=(const RuntimeEntry&) = delete;

  static void remove(RuntimeScope scope) {
    for (const RuntimeKey& key : {runtime_key(scope), runtime_state_key(scope)})
      ::RegDeleteKeyExW(key.root, key.path.c_str(), key.view, 0);
  }

 private:
  static void write(const RuntimeKey& where,
                    std::initializer_list<std::pair<const wchar_t*, std::optional<std::wstring>>> values) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(where.root, where.path.c_str(), 0, nullptr, 0, KEY_WRITE | where.view, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : values)
      if (value)
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                         static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  RuntimeScope scope_;
};

// Puts the fake client library where a runtime of `version` in `location`
// keeps it; answers its path.
std::filesystem::path install_fake(const std::filesystem::path& location, const std::string& version) {
  auto dir = location / version / "EBWebView" / "x64";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TV_FAKE_WEBVIEW2_DLL, dir / "EmbeddedBrowserWebView.dll");
  return dir / "EmbeddedBrowserWebView.dll";
}

class WindowsWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing another run left may stand in for the runtime.
    RuntimeEntry::remove(RuntimeScope::machine);
    RuntimeEntry::remove(RuntimeScope::user);
  }
};

TEST_F(WindowsWebView, FindsTheRuntimePerMachineFirstThenPerUser) {
  enum class Entry {
    none,
    valid,                  // the client entry's version and location
    no_version,             // ... of version 0.0.0.0
    no_library,             // ... naming a folder without the client library
    state_only,             // no client entry; the update state's version folder
    no_location,            // a client entry without a location, and the update state
    state_without_library,  // the update state's version folder without the client library
  };
  struct Case {
    const char* name;
    Entry machine, user;
    std::optional<RuntimeScope> found;
  };
  const Case cases[] = {
      {"both installed", Entry::valid, Entry::valid, RuntimeScope::machine},
      {"per machine only", Entry::valid, Entry::none, RuntimeScope::machine},
      {"per user only", Entry::none, Entry::valid, RuntimeScope::user},
      {"machine entry of no version", Entry::no_version, Entry::valid, RuntimeScope::user},
      {"machine entry without its library", Entry::no_library, Entry::valid, RuntimeScope::user},
      {"user entry of no version", Entry::none, Entry::no_version, std::nullopt},
      {"nothing installed", Entry::none, Entry::none, std::nullopt},
      {"per machine in the update state only", Entry::state_only, Entry::none, RuntimeScope::machine},
      {"per user in the update state only", Entry::none, Entry::state_only, RuntimeScope::user},
      {"machine client entry without a location", Entry::no_location, Entry::valid, RuntimeScope::machine},
      {"user client entry without a location", Entry::none, Entry::no_location, RuntimeScope::user},
      {"machine update state without its library", Entry::state_without_library, Entry::state_only, RuntimeScope::user},
      {"update state without its library", Entry::none, Entry::state_without_library, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::unique_ptr<RuntimeEntry>> entries;
    std::filesystem::path libraries[2];
    int i = 0;
    for (auto [scope, entry] : {std::pair{RuntimeScope::machine, c.machine}, std::pair{RuntimeScope::user, c.user}}) {
      const auto location = dir / (scope == RuntimeScope::machine ? "machine" : "user");
      const std::wstring version = entry == Entry::no_version ? L"0.0.0.0" : L"120.0.1.2";
      // The update state names the version folder, with a closing backslash once.
      const std::wstring folder = (location / version).native() + (scope == RuntimeScope::user ? L"\\" : L"");
      if (entry == Entry::valid || entry == Entry::state_only || entry == Entry::no_location)
        libraries[i] = install_fake(location, "120.0.1.2");
      if (entry == Entry::no_version) install_fake(location, "0.0.0.0");
      Registration r;
      switch (entry) {
        case Entry::none: break;
        case Entry::valid:
        case Entry::no_version:
        case Entry::no_library: r = {version, location.native(), std::nullopt}; break;
        case Entry::state_only:
        case Entry::state_without_library: r = {std::nullopt, std::nullopt, folder}; break;
        case Entry::no_location: r = {version, std::nullopt, folder}; break;
      }
      if (entry != Entry::none) entries.push_back(std::make_unique<RuntimeEntry>(scope, r));
      ++i;
    }
    const auto found = find_runtime();
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->scope, *c.found);
    EXPECT_EQ(found->version, "120.0.1.2");
    EXPECT_EQ(found->client_library, libraries[*c.found == RuntimeScope::machine ? 0 : 1]);
  }
}

std::vector<unsigned char> compressed(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

shell::WindowConfig product_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Tolvanger";
  w.width = 1280, w.height = 800, w.min_width = 900, w.min_height = 600;
  w.centered = true, w.maximized = true;
  return w;
}

// The fake's functions for playing the page, from the copy the window loads.
struct Fake {
  explicit Fake(const std::filesystem::path& library) : module(::LoadLibraryW(library.c_str())) {
    get(log_fn, "tv_fake_log");
    get(script_fn, "tv_fake_script");
    get(parent, "tv_fake_parent");
    get(navigate, "tv_fake_navigate");
    get(new_window, "tv_fake_new_window");
    get(message, "tv_fake_message");
    get(request, "tv_fake_request");
    get(count, "tv_fake_count");
    get(script_result, "tv_fake_script_result");
    get(page_takes_batches, "tv_fake_page_takes_batches");
    get(process_failed, "tv_fake_process_failed");
  }
  template <class F>
  void get(F*& f, const char* name) {
    f = reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
  static std::string text(int (*f)(char*, int)) {
    std::string s(static_cast<std::size_t>(f(nullptr, 0)) + 1, '\0');
    s.resize(static_cast<std::size_t>(f(s.data(), static_cast<int>(s.size()))));
    return s;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::string all = text(log_fn), line;
    for (char ch : all)
      if (ch == '\n')
        lines.push_back(std::exchange(line, {}));
      else
        line += ch;
    return lines;
  }
  HMODULE module;
  int (*log_fn)(char*, int);
  int (*script_fn)(char*, int);
  HWND (*parent)();
  int (*navigate)(const wchar_t*, int);
  int (*new_window)(const wchar_t*);
  void (*message)(const wchar_t*, const wchar_t*);
  int (*request)(const wchar_t*, char*, int, char*, int);
  int (*count)(const char*);
  void (*script_result)(HRESULT);
  void (*page_takes_batches)(int);
  int (*process_failed)();
};

// The window of run_window() on a thread of its own, on the fake runtime
// whose client library is `library`.
struct OpenWindow {
  // `before` sets the fake up before the window starts on it.
  OpenWindow(const std::filesystem::path& library, WebWindowHooks hooks, const std::function<void(Fake&)>& before = {})
      : fake(library) {
    if (before) before(fake);
    host = std::thread([this, hooks = std::move(hooks)]() mutable {
      thread_id = ::GetCurrentThreadId();
      exit_code = run_window(product_window(), "com.tolvanger.webview-test", std::move(hooks));
    });
  }
  ~OpenWindow() {
    if (host.joinable()) host.detach();  // a run that failed half-way must not end the test binary with it
    ::FreeLibrary(fake.module);
  }
  OpenWindow(const OpenWindow&) = delete;
  OpenWindow& operator=(const OpenWindow&) = delete;

  // Whether the web view was told to navigate (and how many times).
  [[nodiscard]] int navigations() const { return fake.count("navigate "); }
  [[nodiscard]] std::string why() const {
    return ::testing::PrintToString(fake.log()) + " exit " + std::to_string(exit_code) + " " +
           message_box_text(thread_id);
  }
  // Closes the window and waits for the run to end.
  int close() {
    ::PostMessageW(fake.parent(), WM_CLOSE, 0, 0);
    host.join();
    return exit_code;
  }

  Fake fake;
  std::atomic<int> exit_code{-1};
  std::atomic<DWORD> thread_id{0};
  std::thread host;
};

TEST_F(WindowsWebView, StartsTheWebViewServesThePageAndAnswersIt) {
  TempDir dir;
  const auto library = install_fake(dir / "runtime", "120.0.1.2");
  RuntimeEntry entry(RuntimeScope::user, dir / "runtime", L"120.0.1.2");
  Fake fake(library);
  ASSERT_TRUE(fake.module && fake.log_fn && fake.request);

  const auto index = compressed("<!doctype html><title>Tolvanger</title>");
  const auto script = compressed("console.log(1)");
  const shell::EmbeddedAsset files[] = {{"/assets/app.js", script}, {"/index.html", index}};
  const shell::EmbeddedAssets assets{files, {}};
  std::vector<std::string> received;
  WebWindowHooks hooks;
  hooks.resolve = [&assets](std::string_view path) { return shell::resolve_asset(assets, path); };
  hooks.receive = [&received](std::string_view text, const std::string& label, std::weak_ptr<shell::Page> page) {
    received.push_back(label + " " + std::string(text));
    if (auto p = page.lock()) p->send(shell::Frame::reply, "answer to " + std::string(text));
  };
  hooks.bridge_script = "/* the bridge */";

  std::atomic<int> exit_code{-1};
  std::atomic<DWORD> thread_id{0};
  std::thread host([&] {
    thread_id = ::GetCurrentThreadId();
    exit_code = run_window(product_window(), "com.tolvanger.webview-test", hooks);
  });
  // The window is up once the fake was told to navigate.
  auto navigated = [&] {
    for (const auto& l : fake.log())
      if (l.starts_with("navigate ")) return true;
    return false;
  };
  // A run that failed half-way must not end the test binary with it.
  Detach detach{host};
  ASSERT_TRUE(wait_until(navigated)) << ::testing::PrintToString(fake.log()) << " exit " << exit_code << " "
                                     << message_box_text(thread_id);

  // Environment, controller, web view, settings, filter, handlers, the
  // page's script and, once the runtime has completed adding it (later, from
  // the window's loop), the navigation.
  const std::string data = platform::web_data_dir("com.tolvanger.webview-test").string();
  std::vector<std::string> expected = {
      "environment 1 0 " + data,
      "controller",
      "web view",
      "settings",
      "settings web-messages 1",
      "settings dev-tools 0",
      "filter https://tolvanger.localhost/* 0",
      "handler WebResourceRequested",
      "handler NavigationStarting",
      "handler FrameNavigationStarting",
      "handler NewWindowRequested",
      "handler WebMessageReceived",
      "handler ProcessFailed",
      "bounds",
      "visible 1",
      "script",
      "script added",
      "navigate https://tolvanger.localhost/",
  };
  auto calls = fake.log();
  for (auto& l : calls)
    if (l.starts_with("bounds ")) l = "bounds";  // the size follows the maximised window
  // Whether the window was active when the web view came is the desktop's.
  std::erase(calls, "focus 0");
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + std::min(calls.size(), expected.size())), expected);
  const std::string page_script = Fake::text(fake.script_fn);
  EXPECT_NE(page_script.find("__TOLVANGER_POST__"), std::string::npos);
  EXPECT_TRUE(page_script.ends_with("/* the bridge */"));

  const HWND window = fake.parent();
  wchar_t title[64] = {};
  ::GetWindowTextW(window, title, 64);
  EXPECT_STREQ(title, L"Tolvanger");
  EXPECT_TRUE(::IsZoomed(window));
  MINMAXINFO limits{};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const UINT dpi = ::GetDpiForWindow(window);
  RECT min{0, 0, ::MulDiv(900, dpi, 96), ::MulDiv(600, dpi, 96)};
  ::AdjustWindowRectExForDpi(&min, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, min.bottom - min.top);

  // The page takes the keyboard whenever the window is activated (by click
  // or otherwise), and the web view hears of every move of the window.
  const int focused = fake.count("focus 0");
  ::SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(fake.count("focus 0"), focused);
  ::SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(fake.count("focus 0"), focused + 1);
  ::SendMessageW(window, WM_ACTIVATE, WA_CLICKACTIVE, 0);
  EXPECT_EQ(fake.count("focus 0"), focused + 2);
  const int moved = fake.count("parent moved");
  RECT at{};
  ::GetWindowRect(window, &at);
  ::SetWindowPos(window, nullptr, at.left + 7, at.top + 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_GT(fake.count("parent moved"), moved);

  struct Request {
    const wchar_t* uri;
    int status;
    const char* body;  // the start of it
    const char* type;
  };
  const Request requests[] = {
      {L"https://tolvanger.localhost/", 200, "<!doctype html>", "Content-Type: text/html"},
      {L"https://tolvanger.localhost/chat", 200, "<!doctype html>", "Content-Type: text/html"},
      {L"https://tolvanger.localhost/chat?tab=2#end", 200, "<!doctype html>", "Content-Type: text/html"},
      {L"https://tolvanger.localhost/assets/app.js", 200, "console.log(1)", "Content-Type: text/javascript"},
      {L"https://example.com/index.html", 404, "", ""},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(platform::win::narrow(r.uri));
    char headers[256] = {}, body[256] = {};
    EXPECT_EQ(fake.request(r.uri, headers, sizeof headers, body, sizeof body), r.status);
    EXPECT_TRUE(std::string_view(body).starts_with(r.body));
    EXPECT_TRUE(std::string_view(headers).starts_with(r.type)) << headers;
  }

  struct Navigation {
    const wchar_t* uri;
    int frame;
    int cancelled;
  };
  const Navigation navigations[] = {
      {L"https://tolvanger.localhost/", 0, 0},
      {L"https://tolvanger.localhost/chat", 0, 0},
      {L"blob:https://tolvanger.localhost/5f0c", 0, 0},
      {L"https://example.com/", 0, 1},
      {L"http://tolvanger.localhost/", 0, 1},
      {L"https://tolvanger.localhost.example.com/", 0, 1},
      {L"file:///C:/windows/win.ini", 0, 1},
      {L"https://example.com/", 1, 1},
  };
  for (const auto& n : navigations) {
    SCOPED_TRACE(platform::win::narrow(n.uri));
    EXPECT_EQ(fake.navigate(n.uri, n.frame), n.cancelled);
  }
  EXPECT_EQ(fake.new_window(L"https://tolvanger.localhost/"), 1);
  EXPECT_EQ(fake.new_window(L"https://example.com/"), 1);

  // A call from the page is handed on and answered through the bridge; one
  // from another origin is not handed on.
  fake.message(L"https://tolvanger.localhost/", L"{\"id\":1,\"cmd\":\"get_config\"}");
  fake.message(L"https://example.com/", L"{\"id\":2,\"cmd\":\"get_config\"}");
  EXPECT_EQ(received, std::vector<std::string>{"main {\"id\":1,\"cmd\":\"get_config\"}"});
  calls = fake.log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "post answer to {\"id\":1,\"cmd\":\"get_config\"}"), 1);

  // Closing the window ends the run.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  host.join();
  EXPECT_EQ(exit_code, 0);
  calls = fake.log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
  ::FreeLibrary(fake.module);
}

TEST_F(WindowsWebView, WithoutARuntimeSaysSoAndExitsNonZero) {
  std::atomic<DWORD> thread_id{0};
  std::atomic<int> exit_code{-1};
  std::thread host([&] {
    thread_id = ::GetCurrentThreadId();
    exit_code = run_window(product_window(), "com.tolvanger.webview-test", {});
  });
  Detach detach{host};
  std::string shown;
  const HWND box = wait_for_box(thread_id, &shown);
  ASSERT_TRUE(box);
  EXPECT_TRUE(shown.starts_with("Tolvanger\n")) << shown;  // the title
  EXPECT_NE(shown.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << shown;
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  host.join();
  EXPECT_EQ(exit_code, kNoWebViewExit);
}

// The log records written while it lives, in a file of `dir`.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& dir) : file_(::_wfopen((dir / "log.txt").c_str(), L"w+b")) {
    log::Settings s;
    s.color = false;
    s.out = file_;
    log::install(s);
  }
  ~LogFile() {
    log::install(log::Settings{});
    if (file_) std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // How many records hold `text`.
  [[nodiscard]] int count(std::string_view text) {
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_SET);
    int n = 0;
    for (char line[1024]; std::fgets(line, sizeof line, file_);)
      n += std::string_view(line).find(text) != std::string_view::npos;
    std::fseek(file_, 0, SEEK_END);
    return n;
  }

 private:
  std::FILE* file_;
};

// The bridge is ready only once the runtime has completed adding it; when
// that fails, the page is never loaded without it: the user is told, and the
// run ends as when the runtime cannot start.
TEST_F(WindowsWebView, ABridgeTheRuntimeCannotAddEndsTheRunBeforeThePageLoads) {
  TempDir dir;
  const auto library = install_fake(dir / "runtime", "120.0.1.2");
  RuntimeEntry entry(RuntimeScope::user, dir / "runtime", L"120.0.1.2");
  OpenWindow w(library, {}, [](Fake& f) { f.script_result(E_FAIL); });
  std::string shown;
  const HWND box = wait_for_box(w.thread_id, &shown);
  ASSERT_TRUE(box) << w.why();
  EXPECT_NE(shown.find("the page's bridge could not be added to the web view (0x80004005)"), std::string::npos)
      << shown;
  EXPECT_EQ(w.fake.count("script failed"), 1);
  EXPECT_EQ(w.navigations(), 0);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  w.host.join();
  EXPECT_EQ(w.exit_code, kNoWebViewExit);
}

// A process of the web view that fails is followed by the page loaded anew,
// once: a page that fails again before it could start is not loaded for
// ever, while one that ran is loaded again at its next failure. Each is in
// the log.
TEST_F(WindowsWebView, AFailedProcessLoadsThePageAnewOnceAndSaysSo) {
  TempDir dir;
  const auto library = install_fake(dir / "runtime", "120.0.1.2");
  RuntimeEntry entry(RuntimeScope::user, dir / "runtime", L"120.0.1.2");
  LogFile log(dir.path());
  OpenWindow w(library, {});
  ASSERT_TRUE(wait_until([&] { return w.navigations() == 1; })) << w.why();

  ASSERT_EQ(w.fake.process_failed(), 1) << "no handler for a failed process";
  EXPECT_EQ(w.navigations(), 2);
  EXPECT_EQ(log.count("WARN tolvanger::webview: a process of the web view failed; the page is loaded anew"), 1);
  w.fake.process_failed();
  EXPECT_EQ(w.navigations(), 2);
  EXPECT_EQ(log.count("ERROR tolvanger::webview: a process of the web view failed again"), 1);
  // The page loaded anew starts (its bridge says so): it runs.
  w.fake.message(L"https://tolvanger.localhost/", L"{\"ack\":0}");
  w.fake.process_failed();
  EXPECT_EQ(w.navigations(), 3);
  EXPECT_EQ(log.count("a process of the web view failed; the page is loaded anew"), 2);
  EXPECT_EQ(w.close(), 0);
}

// A step's output flooding the page (a command that hands its lines in as
// the step output forwarder does) while the page takes no batches: the
// window has as many batches on their way as may be and no more, and the
// source waits with the queue at its bound, so memory stays flat. Once the
// page takes batches again, every line arrives once, in order, before the
// command's reply.
TEST_F(WindowsWebView, AFloodWaitsWhileThePageTakesNoBatches) {
  TempDir dir;
  const auto library = install_fake(dir / "runtime", "120.0.1.2");
  RuntimeEntry entry(RuntimeScope::user, dir / "runtime", L"120.0.1.2");
  Fake fake(library);
  constexpr std::uint32_t kLines = 40000;
  auto line_payload = [](std::uint32_t i) {
    return events::SetupStepOutputPayload{"cuda_toolkit", fmt::format("line {:05}", i), false}.to_json();
  };

  std::atomic<const shell::AppHandle*> handle{nullptr};
  std::atomic<int> exit_code{-1};
  std::thread host([&] {
    Win32MainLoop loop;
    WindowHost window;
    auto app = make_application(shell::build_app_context({}), loop, window, window.services());
    app->commands.add<std::uint32_t>(
        "flood", shell::RunMode::async, {"count"},
        [&line_payload](const shell::AppHandle& a, std::uint32_t count) -> Result<shell::Json> {
          // As a setup step's output goes out: each line its own event.
          const EventSink sink = a.waiting_sink();
          for (std::uint32_t i = 0; i < count; ++i) sink(events::setup_step_output, line_payload(i));
          return shell::Json(nullptr);
        });
    handle = &app->framework->app();
    exit_code = window.run(*app);
    handle = nullptr;
  });
  Detach detach{host};
  ASSERT_TRUE(wait_until([&] { return fake.count("navigate ") > 0 && handle.load(); }))
      << ::testing::PrintToString(fake.log());

  fake.page_takes_batches(0);
  fake.message(L"https://tolvanger.localhost/",
               (L"{\"id\":1,\"cmd\":\"flood\",\"args\":{\"count\":" + std::to_wstring(kLines) + L"}}").c_str());
  const shell::OutboxLimits limits;
  auto frames = [&] { return static_cast<std::size_t>(fake.count("post {\"events\"")); };
  auto answered = [&] { return fake.count("post {\"id\":1,") > 0; };
  ASSERT_TRUE(wait_until(
      [&] { return (frames() == limits.max_in_flight && handle.load()->backlog().waiting > 0) || answered(); }));
  const auto behind = handle.load()->backlog();
  EXPECT_FALSE(answered()) << "the flood went on while the page took nothing";
  EXPECT_EQ(frames(), limits.max_in_flight);
  EXPECT_EQ(behind.waiting, 1u);
  EXPECT_LE(behind.queued_bytes,
            limits.max_queued_bytes + shell::wire::encode_event(events::setup_step_output, line_payload(0)).size());

  fake.page_takes_batches(1);
  ASSERT_TRUE(wait_until(answered));
  std::vector<std::string> lines;
  bool reply_last = false;
  for (const auto& l : fake.log()) {
    if (!l.starts_with("post ")) continue;
    const auto m = nlohmann::json::parse(l.substr(5));
    if (m.contains("events")) {
      for (const auto& e : m["events"]) lines.push_back(e["payload"]["line"].get<std::string>());
      reply_last = false;
    } else if (m.value("id", 0) == 1) {
      EXPECT_EQ(m["ok"], true) << l;
      reply_last = true;
    }
  }
  EXPECT_TRUE(reply_last);
  ASSERT_EQ(lines.size(), kLines);
  for (std::uint32_t i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], fmt::format("line {:05}", i));

  ::PostMessageW(fake.parent(), WM_CLOSE, 0, 0);
  host.join();
  EXPECT_EQ(exit_code, 0);
}

// The dialog service's message boxes: the button the user presses is the answer.
TEST(WindowsDialogs, MessageBoxesAnswerTheButtonPressed) {
  struct Case {
    const char* kind;
    int button;
    nlohmann::json answer;
  };
  const Case cases[] = {
      {"ask", IDYES, true},         {"ask", IDNO, false},       {"confirm", IDOK, true},
      {"confirm", IDCANCEL, false}, {"message", IDOK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.button));
    std::atomic<DWORD> thread_id{0};
    std::optional<nlohmann::json> answer;
    std::thread shown([&] {
      thread_id = ::GetCurrentThreadId();
      show_dialog(nullptr, c.kind, {{"message", "Remove the model?"}, {"title", "Models"}, {"kind", "warning"}},
                  [&answer](nlohmann::json a) { answer = std::move(a); });
    });
    Detach detach{shown};
    std::string text;
    const HWND box = wait_for_box(thread_id, &text);
    ASSERT_TRUE(box);
    EXPECT_TRUE(text.starts_with("Models\n")) << text;
    EXPECT_NE(text.find("Remove the model?"), std::string::npos) << text;
    ::PostMessageW(box, WM_COMMAND, c.button, 0);
    shown.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
  }
}

// The buttons and the icon a message box gets: its kind picks the buttons,
// the options' level the icon, and without a level (or with "info") a
// question shows the question mark and a message the information sign.
TEST(WindowsDialogs, MessageBoxesShowTheButtonsAndIconOfTheirKindAndLevel) {
  struct Case {
    const char* kind;
    nlohmann::json options;
    UINT style;
  };
  const Case cases[] = {
      {"message", nlohmann::json::object(), MB_OK | MB_ICONINFORMATION},
      {"message", {{"kind", "info"}}, MB_OK | MB_ICONINFORMATION},
      {"message", {{"kind", "warning"}}, MB_OK | MB_ICONWARNING},
      {"message", {{"kind", "error"}}, MB_OK | MB_ICONERROR},
      {"ask", nlohmann::json::object(), MB_YESNO | MB_ICONQUESTION},
      {"ask", {{"kind", "info"}}, MB_YESNO | MB_ICONQUESTION},
      {"ask", {{"kind", "warning"}}, MB_YESNO | MB_ICONWARNING},
      {"ask", {{"kind", "error"}}, MB_YESNO | MB_ICONERROR},
      {"confirm", nlohmann::json::object(), MB_OKCANCEL | MB_ICONQUESTION},
      {"confirm", {{"kind", "info"}}, MB_OKCANCEL | MB_ICONQUESTION},
      {"confirm", {{"kind", "warning"}}, MB_OKCANCEL | MB_ICONWARNING},
      {"confirm", {{"kind", "error"}}, MB_OKCANCEL | MB_ICONERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.options.dump());
    // Modal to the application's window alone, never to the whole system.
    EXPECT_EQ(message_box_style(c.kind, c.options), c.style | MB_APPLMODAL);
  }
}

BOOL CALLBACK find_edit(HWND hwnd, LPARAM out) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (std::wstring_view(cls) != L"Edit") return TRUE;
  *reinterpret_cast<HWND*>(out) = hwnd;
  return FALSE;
}

// The file and folder pickers: the path the user types in and accepts is the
// answer, in a list for a multiple choice; cancelled, none.
TEST(WindowsDialogs, FilePickersAnswerThePathChosen) {
  TempDir dir;
  testing::write_text(dir / "model.gguf", "weights");
  struct Case {
    const char* kind;
    nlohmann::json options;
    std::filesystem::path typed;  // empty: cancelled
    nlohmann::json answer;
  };
  const std::string file = platform::win::narrow((dir / "model.gguf").native());
  const std::string fresh = platform::win::narrow((dir / "chat.json").native());
  const Case cases[] = {
      {"open", {{"title", "Pick a model"}}, dir / "model.gguf", file},
      {"open", {{"multiple", true}}, dir / "model.gguf", nlohmann::json::array({file})},
      {"open", {{"directory", true}}, dir.path(), platform::win::narrow(dir.path().native())},
      {"save", {{"defaultPath", fresh}}, dir / "chat.json", fresh},
      {"open", nlohmann::json::object(), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.options.dump());
    std::atomic<DWORD> thread_id{0};
    std::atomic<bool> answered{false};
    nlohmann::json answer = "unanswered";
    std::thread shown([&] {
      thread_id = ::GetCurrentThreadId();
      ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      show_dialog(nullptr, c.kind, c.options, [&](nlohmann::json a) {
        answer = std::move(a);
        answered = true;
      });
      ::CoUninitialize();
    });
    Detach detach{shown};
    HWND box = nullptr, edit = nullptr;
    wait_until([&] {
      message_box_text(thread_id, &box);
      if (box) ::EnumChildWindows(box, &find_edit, reinterpret_cast<LPARAM>(&edit));
      return edit || answered;
    });
    ASSERT_TRUE(edit) << answer;
    if (c.typed.empty()) {
      ::PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
    } else {
      ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed.c_str()));
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    }
    shown.join();
    EXPECT_EQ(answer, c.answer);
  }
}

// The top-level window of class TolvangerWindow that process `pid` made.
HWND window_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  ::EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[32] = {};
        ::GetClassNameW(hwnd, cls, 32);
        if (owner != s->pid || std::wstring_view(cls) != L"TolvangerWindow") return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// tolvanger.exe as the product starts it, on the fake runtime that plays
// the page of `calls` (one text a line), with `env` set for it too; killed
// when the test ends before it does.
class RunningTolvanger {
 public:
  RunningTolvanger(const std::string& calls, const std::vector<std::pair<std::wstring, std::wstring>>& env = {})
      : entry_(RuntimeScope::user, dir_ / "runtime", L"120.0.1.2") {
    install_fake(dir_ / "runtime", "120.0.1.2");
    testing::write_text(dir_ / "page.txt", calls);
    std::vector<std::pair<std::wstring, std::wstring>> vars = {
        {L"TV_FAKE_WEBVIEW2_LOG", log().native()}, {L"TV_FAKE_WEBVIEW2_PAGE", (dir_ / "page.txt").native()}};
    vars.insert(vars.end(), env.begin(), env.end());
    for (const auto& [name, value] : vars) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::wstring line = L"\"" + exe().native() + L"\"";
    started_ =
        ::CreateProcessW(exe().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_);
    const std::string error = platform::win::last_error_text();
    for (const auto& [name, value] : vars) ::SetEnvironmentVariableW(name.c_str(), nullptr);
    EXPECT_TRUE(started_) << error;
  }
  ~RunningTolvanger() {
    if (!started_) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.hProcess, 1);
    ::CloseHandle(process_.hProcess);
    ::CloseHandle(process_.hThread);
  }
  RunningTolvanger(const RunningTolvanger&) = delete;
  RunningTolvanger& operator=(const RunningTolvanger&) = delete;

  static std::filesystem::path exe() { return *platform::executable_dir() / "tolvanger.exe"; }
  [[nodiscard]] std::filesystem::path log() const { return dir_ / "calls.log"; }
  [[nodiscard]] bool started() const { return started_; }

  // The answers the page was posted so far, by call id.
  [[nodiscard]] std::map<std::uint64_t, nlohmann::json> answers() const {
    std::map<std::uint64_t, nlohmann::json> out;
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("post ")) continue;
      auto text = nlohmann::json::parse(l.substr(5), nullptr, false);
      if (text.is_object() && text.contains("id")) out[text["id"].get<std::uint64_t>()] = text;
    }
    return out;
  }
  // Waits until `done` holds, or the program has ended, for up to a minute.
  template <class Done>
  bool wait_while_running(Done&& done) const {
    for (int i = 0; i < 6000 && !done(); ++i)
      if (::WaitForSingleObject(process_.hProcess, 10) != WAIT_TIMEOUT) break;
    return done();
  }
  // Closes the window as the user does; the program's exit code, or none
  // when it did not end within a minute.
  [[nodiscard]] std::optional<DWORD> close() const {
    const HWND window = window_of(process_.dwProcessId);
    EXPECT_TRUE(window);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 1;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }
  [[nodiscard]] HWND window() const { return window_of(process_.dwProcessId); }

 private:
  TempDir dir_;
  RuntimeEntry entry_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// tolvanger.exe as the product starts it: the fake plays a page that calls a
// command answered on the main thread and one answered from another thread
// (the configuration, loaded off the main thread), and both answers of the
// real dispatcher come back through the bridge; closing the window ends the
// program.
TEST_F(WindowsWebView, TolvangerExeAnswersThePageThroughItsDispatcher) {
  RunningTolvanger app(
      "{\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"get_config\",\"args\":{}}\n");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_while_running([&] { return app.answers().size() >= 2; })) << testing::read_text(app.log());
  auto answers = app.answers();
  EXPECT_EQ(answers[1], (nlohmann::json{{"id", 1}, {"ok", true}, {"value", TV_VERSION}}));
  EXPECT_EQ(answers[2].value("ok", false), true) << answers[2];
  EXPECT_EQ(answers[2]["value"].value("models_dir", ""),
            RunningTolvanger::exe().root_name().string() + "\\tolvanger\\models");

  EXPECT_EQ(app.close(), 0u);
  EXPECT_NE(testing::read_text(app.log()).find("\nclose\n"), std::string::npos);
}

// tolvanger.exe while wsl.exe never answers: the page's status query waits
// on it, yet the window's thread answers the system at once (Windows marks
// a window that does not within 5 s as not responding), the page's next call
// is answered, and closing the window ends the program, and the hung wsl.exe
// with it.
TEST_F(WindowsWebView, AHungWslExeHoldsNeitherTheWindowNorItsClosing) {
  TempDir wsl;
  testing::write_text(wsl / "hang" / "version", "");
  RunningTolvanger app(
      "{\"id\":1,\"cmd\":\"check_wsl_status\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"plugin:app|version\",\"args\":{}}\n",
      {{L"TOLVANGER_WSL_ROOT", wsl.path().native()}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_while_running([&] {
    return app.answers().contains(2) && std::filesystem::exists(wsl / "hung-version");
  })) << testing::read_text(app.log());
  EXPECT_FALSE(app.answers().contains(1)) << "the status query did not wait for wsl.exe";
  const HWND window = app.window();
  ASSERT_TRUE(window);
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result), 0)
      << platform::win::last_error_text();

  EXPECT_EQ(app.close(), 0u);
  EXPECT_TRUE(testing::released_soon(wsl / "hung-version"));
}

}  // namespace
}  // namespace tv::win32
