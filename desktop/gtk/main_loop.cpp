#include "desktop/gtk/main_loop.hpp"

#include <glib.h>

namespace tv::gtk {

void GtkMainLoop::post(Task fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  // Default priority, not idle priority: a busy page's redraws must not hold
  // back replies and events.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::drain, this, nullptr);
}

int GtkMainLoop::drain(void* self) {
  auto* loop = static_cast<GtkMainLoop*>(self);
  std::deque<Task> batch;
  {
    std::lock_guard lock(loop->mutex_);
    batch.swap(loop->queue_);
    loop->scheduled_ = false;
  }
  // Work posted while the batch runs lands in the next one, after it.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace tv::gtk
