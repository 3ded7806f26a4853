#pragma once
// Native dialogs on Windows, modal to the application's window: the common
// item dialog for files and folders, message boxes for the rest. Each
// answers once, through `done`, when the user closes it.
#include <windows.h>

#include <string>

#include "desktop/shell/host_services.hpp"

namespace tv::win32 {

// `kind` and `options` as the dialog plugin checked them: "open" and "save"
// answer a path (a list of paths for a multiple open) or null on cancel;
// "message" answers null, "ask" and "confirm" true or false. Called on the
// window's thread, which must be in a single-threaded apartment.
void show_dialog(HWND parent, const std::string& kind, const shell::Json& options,
                 shell::HostServices::DialogDone done);

// The buttons and icon of a message box for `kind` ("message", "ask",
// "confirm") and the options' "kind" ("info", "warning", "error").
[[nodiscard]] UINT message_box_style(const std::string& kind, const shell::Json& options);

}  // namespace tv::win32
