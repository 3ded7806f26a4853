#include "desktop/shell/commands.hpp"

#include <algorithm>

#include "core/util/log.hpp"
#include "core/util/task_pool.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::dispatch";

// The one guard around every command body: an escaping exception still
// answers the call; the responder's own guard covers a forgotten answer.
template <class Run>
void guarded(const Run& run, const AppHandle& app, Invocation& inv) {
  try {
    run(app, inv);
  } catch (const std::exception& e) {
    log::error(kLog, "command {} failed with an exception: {}", inv.command, e.what());
    inv.responder.reject(e.what());
  } catch (...) {
    log::error(kLog, "command {} failed with an unknown exception", inv.command);
    inv.responder.reject(fmt::format("command {} failed unexpectedly", inv.command));
  }
}

}  // namespace

void CommandTable::note_plugin(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return;
  std::string_view rest = name.substr(kPluginPrefix.size());
  std::string plugin(rest.substr(0, rest.find('|')));
  if (std::find(plugins_.begin(), plugins_.end(), plugin) == plugins_.end()) plugins_.push_back(std::move(plugin));
}

bool CommandTable::invoke_handler(const AppHandle& shared, Invocation& inv) const {
  auto it = commands_.find(inv.command);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  log::debug(kLog, "invoke {}", inv.command);
  const AppHandle app = inv.page ? shared.for_page(*inv.page) : shared;
  if (entry.mode == RunMode::sync) {
    guarded(entry.run, app, inv);
    return true;
  }
  // The table outlives every task: it is built before the first call and
  // never shrinks, and a map entry stays where it is.
  TaskPool& pool = entry.mode == RunMode::blocking ? TaskPool::blocking() : TaskPool::async_runtime();
  pool.spawn([run = &entry.run, app, inv = std::move(inv)]() mutable { guarded(*run, app, inv); });
  return true;
}

std::optional<RunMode> CommandTable::mode_of(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return std::nullopt;
  return it->second.mode;
}

std::optional<std::vector<std::string>> CommandTable::keys_of(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return std::nullopt;
  return it->second.keys;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tv::shell
