#pragma once
// The framework plugins that every host registers, in this order after
// "app": "shell" (link opening), "dialog" (native dialogs), "updater"
// (self-update) and "process" (exit and restart). What differs per host
// comes in through HostServices.
//
// What the page sends ("plugin:NAME|COMMAND" with one JSON object):
//   shell|open      {"path": link}                       -> null
//   dialog|open     {"options": {"directory"?, "multiple"?, "title"?, "defaultPath"?}}
//                                                        -> path, [paths] or null
//   dialog|save     {"options": {"title"?, "defaultPath"?}} -> path or null
//   dialog|message  {"message", "title"?, "kind"?: "info"|"warning"|"error"} -> null
//   dialog|ask      (as message)                         -> true for Yes
//   dialog|confirm  (as message)                         -> true for OK
//   process|exit    {"code": i32}                        -> null, then the process ends
//   process|restart {}                                   -> null, then the application starts again
#include <string_view>

#include "desktop/shell/framework.hpp"
#include "desktop/shell/host_services.hpp"

namespace tv::shell {

// The links the shell may hand to the system: those the opener takes
// (platform::link_in_scope), as UTF-8 text.
[[nodiscard]] bool link_in_scope(std::string_view link);

// Each adds its plugin's commands to the table.

// Opens links in the system's default handler (xdg-open), started directly,
// never through a shell. Reads its "open" setting from the context when called.
void add_shell_plugin(CommandTable& table, const AppContext& context);

// Checks the page's options and hands them to the host's dialogs.
void add_dialog_plugin(CommandTable& table, const HostServices& services);

// Exit and restart; without host services the process ends or restarts
// itself directly.
void add_process_plugin(CommandTable& table, const HostServices& services);

}  // namespace tv::shell
