#pragma once
// The GTK main thread as the framework's main loop: work posted from any
// thread waits in one FIFO that an idle callback on the GTK loop drains, a
// batch at a time, in the order it was posted.
#include "desktop/shell/batch_queue.hpp"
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

  shell::BatchQueue queue_;
};

}  // namespace tv::gtk
