#pragma once
// What the plugins need from the host that shows the window. The GTK window
// and the loopback test host each supply their own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/invocation.hpp"

namespace tv::shell {

struct HostServices {
  // A native dialog ("open", "save", "message", "ask", "confirm") with the
  // page's options; `done` gets the answer (a path, null, or a boolean) on the
  // main thread. Called on the main thread.
  using DialogDone = std::move_only_function<void(Json)>;
  std::function<void(const std::string& kind, const Json& options, DialogDone done)> dialog;
  // Ends the event loop and the process with `code`.
  std::function<void(int code)> exit;
  // Starts the application again from the executable path saved at start-up.
  std::function<void()> restart;
};

// The dialog option `key` when the page gave it as text, else `fallback`.
[[nodiscard]] inline std::string dialog_text(const Json& options, std::string_view key, std::string_view fallback) {
  auto it = options.is_object() ? options.find(key) : options.end();
  return std::string(it != options.end() && it->is_string() ? it->get_ref<const std::string&>() : fallback);
}

}  // namespace tv::shell
