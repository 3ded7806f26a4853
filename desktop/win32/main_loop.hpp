#pragma once
// The thread that runs the window's message loop as the framework's main
// loop: work posted from any thread waits in one FIFO, and a message posted
// to a message-only window of this thread drains it, a batch at a time, in
// the order it was posted. Modal loops (dialogs, message boxes) dispatch that
// message too, so replies and events keep flowing while one is open.
#include <windows.h>

#include "desktop/shell/batch_queue.hpp"
#include "desktop/shell/main_loop.hpp"

namespace tv::win32 {

class Win32MainLoop : public shell::MainLoop {
 public:
  // Made on the thread that runs the message loop, which becomes the main thread.
  Win32MainLoop();
  ~Win32MainLoop() override;
  Win32MainLoop(const Win32MainLoop&) = delete;
  Win32MainLoop& operator=(const Win32MainLoop&) = delete;

  void post(Task fn) override;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  shell::BatchQueue queue_;
  HWND hwnd_ = nullptr;
};

}  // namespace tv::win32
