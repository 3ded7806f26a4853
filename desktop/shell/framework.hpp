#pragma once
// Routes every call from the page: names that begin with "plugin:" go to a
// plugin, after the window's permission grant allows them; every other name
// goes to the application's command table.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/context.hpp"

namespace tv::shell {

struct PluginCommand {
  RunMode mode = RunMode::sync;
  // Reads its own arguments (take_arg) and answers through the invocation's
  // responder; may keep the invocation for a later answer (dialogs).
  std::function<void(const AppHandle&, Invocation&)> run;
};

struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand, std::less<>> commands;
};

// Spelling of a plugin command as the page sends it: "plugin:NAME|COMMAND".
inline constexpr std::string_view kPluginPrefix = "plugin:";

class Framework {
 public:
  Framework(const AppContext& context, const CommandTable& table, AppHandle app);

  // Plugins in the order they are registered.
  void add_plugin(Plugin plugin);
  [[nodiscard]] const std::vector<Plugin>& plugins() const { return plugins_; }

  // Handles one call; called on the main thread. Always answers.
  void invoke(Invocation inv) const;

  [[nodiscard]] const AppContext& context() const { return *context_; }
  [[nodiscard]] const AppHandle& app() const { return app_; }

  static std::string not_found(std::string_view command);
  static std::string not_allowed(std::string_view command, std::string_view window);

 private:
  void invoke_plugin(Invocation& inv) const;
  [[nodiscard]] const PluginCommand* find_plugin_command(std::string_view plugin_name, std::string_view command) const;

  const AppContext* context_;
  const CommandTable* table_;
  AppHandle app_;
  std::vector<Plugin> plugins_;
  Plugin core_;  // the framework's own queries ("app": version, name, identifier)
};


}  // namespace tv::shell
