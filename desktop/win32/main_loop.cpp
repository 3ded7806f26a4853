/*
 * Runs tasks posted from any thread on the thread that built the loop. post queues a task and,
 * when the queue's push answers true, posts a private message to a message-only window; that
 * window's procedure drains the queue when the message comes back through the loop.
 */
#include "desktop/win32/main_loop.hpp"

#include "core/util/log.hpp"
#include "platform/windows/wide.hpp"

namespace tv::win32 {
namespace {

constexpr const wchar_t* kLoopClass = L"TolvangerMainLoop";
// A number in the application's private message range, so it cannot clash with messages the system
// sends this window.
constexpr UINT kDrain = WM_APP + 1;

}  // namespace

Win32MainLoop::Win32MainLoop() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32MainLoop::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kLoopClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a loop before this one registered it
  // HWND_MESSAGE makes a window that is never shown and only receives messages, which is all the
  // drain needs.
  hwnd_ = ::CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  // Without this window, tasks still queue but no drain message is ever posted, so they never run.
  if (!hwnd_)
    log::error("tolvanger::win32", "the main loop's window could not be made: {}", platform::win::last_error_text());
  else
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32MainLoop::~Win32MainLoop() {
  if (hwnd_) ::DestroyWindow(hwnd_);
}

void Win32MainLoop::post(Task fn) {
  if (queue_.push(std::move(fn)) && hwnd_) ::PostMessageW(hwnd_, kDrain, 0, 0);
}

LRESULT CALLBACK Win32MainLoop::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kDrain) {
    if (auto* self = reinterpret_cast<Win32MainLoop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->queue_.drain();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace tv::win32
