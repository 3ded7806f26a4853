#include "desktop/gtk/main_loop.hpp"

#include <glib.h>

namespace tv::gtk {

void GtkMainLoop::post(Task fn) {
  if (!queue_.push(std::move(fn))) return;
  // Default priority, not idle priority: a busy page's redraws must not hold
  // back replies and events.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::drain, this, nullptr);
}

int GtkMainLoop::drain(void* self) {
  static_cast<GtkMainLoop*>(self)->queue_.drain();
  return G_SOURCE_REMOVE;
}

}  // namespace tv::gtk
