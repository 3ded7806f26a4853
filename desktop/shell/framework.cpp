#include "desktop/shell/framework.hpp"

#include <memory>

#include "core/util/log.hpp"
#include "core/util/task_pool.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::shell";

void run_guarded(const PluginCommand& cmd, const AppHandle& app, Invocation& inv) {
  try {
    cmd.run(app, inv);
  } catch (const std::exception& e) {
    inv.responder.reject(e.what());
  } catch (...) {
    inv.responder.reject(fmt::format("command {} failed unexpectedly", inv.command));
  }
}

// The framework's own queries, answered under the name "app".
Plugin core_queries(const AppContext& context) {
  auto answer = [](std::string value) {
    return PluginCommand{RunMode::sync, [value](const AppHandle&, Invocation& inv) { inv.responder.resolve(value); }};
  };
  Plugin p{"app", {}};
  p.commands.emplace("version", answer(context.version));
  p.commands.emplace("name", answer(context.product_name));
  p.commands.emplace("identifier", answer(context.identifier));
  return p;
}

}  // namespace

Framework::Framework(const AppContext& context, const CommandTable& table, AppHandle app)
    : context_(&context), table_(&table), app_(app), core_(core_queries(context)) {}

void Framework::add_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

std::string Framework::not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string Framework::not_allowed(std::string_view command, std::string_view window) {
  return fmt::format("Command {} is not allowed in window \"{}\"", command, window);
}

void Framework::invoke(Invocation inv) const {
  log::debug(kLog, "call {} from window {}", inv.command, inv.window);
  if (std::string_view(inv.command).starts_with(kPluginPrefix)) {
    invoke_plugin(inv);
    return;
  }
  if (!table_->invoke_handler(app_, inv)) inv.responder.reject(not_found(inv.command));
}

const PluginCommand* Framework::find_plugin_command(std::string_view plugin_name, std::string_view command) const {
  const Plugin* plugin = plugin_name == core_.name ? &core_ : nullptr;
  for (const Plugin& p : plugins_)
    if (!plugin && p.name == plugin_name) plugin = &p;
  if (!plugin) return nullptr;
  auto it = plugin->commands.find(command);
  return it == plugin->commands.end() ? nullptr : &it->second;
}

void Framework::invoke_plugin(Invocation& inv) const {
  std::string_view rest = std::string_view(inv.command).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    inv.responder.reject(not_found(inv.command));
    return;
  }
  std::string_view plugin_name = rest.substr(0, bar);
  std::string_view command = rest.substr(bar + 1);
  if (!context_->grant.allows(inv.window, plugin_name, command)) {
    inv.responder.reject(not_allowed(inv.command, inv.window));
    return;
  }
  const PluginCommand* found = find_plugin_command(plugin_name, command);
  if (!found) {
    inv.responder.reject(not_found(inv.command));
    return;
  }
  const PluginCommand& cmd = *found;
  if (cmd.mode == RunMode::sync) {
    run_guarded(cmd, app_, inv);
    return;
  }
  auto owned = std::make_shared<Invocation>(std::move(inv));
  TaskPool::async_runtime().spawn([&cmd, app = app_, owned] { run_guarded(cmd, app, *owned); });
}

}  // namespace tv::shell
