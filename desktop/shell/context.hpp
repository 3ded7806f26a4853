#pragma once
// The application's fixed frame: identity, the one window, plugin settings,
// the permission grant and the interface assets. Built once at start-up and
// read-only from then on.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/invocation.hpp"

namespace tv::shell {

struct WindowConfig {
  std::string label;
  std::string page;  // the asset path the window opens
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  bool centered = false;
  bool maximized = false;
};

// Which plugin commands the page in one window may invoke; the application's
// own commands are outside it.
struct Grant {
  std::string window;
  std::vector<std::string> allow;  // "plugin|command", or "plugin|*" for a whole set

  [[nodiscard]] bool allows(std::string_view window_label, std::string_view plugin, std::string_view command) const;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  Json plugin_settings;  // plugin name -> its settings object
  Grant grant;
  EmbeddedAssets assets;
};

// The context of this application around the given assets.
AppContext build_app_context(EmbeddedAssets assets);

}  // namespace tv::shell
