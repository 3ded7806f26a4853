#pragma once
// The GTK main thread as the framework's main loop: work posted from any
// thread waits in one FIFO that an idle callback on the GTK loop drains, a
// batch at a time, in the order it was posted.
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/shell/main_loop.hpp"

namespace tv::gtk {

class GtkMainLoop : public shell::MainLoop {
 public:
  GtkMainLoop() = default;
  GtkMainLoop(const GtkMainLoop&) = delete;
  GtkMainLoop& operator=(const GtkMainLoop&) = delete;

  void post(Task fn) override;

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<Task> queue_;
  bool scheduled_ = false;
};

}  // namespace tv::gtk
