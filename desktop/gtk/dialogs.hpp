#pragma once
// Native dialogs, modal to the application's window. Each answers once,
// through `done`, when the user closes it.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "desktop/shell/host_services.hpp"

namespace tv::gtk {

// `kind` and `options` as the dialog plugin checked them: "open" and "save"
// answer a path (a list of paths for a multiple open) or null on cancel;
// "message" answers null, "ask" and "confirm" true or false.
void show_dialog(GtkWindow* parent, const std::string& kind, const shell::Json& options,
                 shell::HostServices::DialogDone done);

}  // namespace tv::gtk
