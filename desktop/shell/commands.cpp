#include "desktop/shell/commands.hpp"

#include <algorithm>
#include <memory>

#include "core/util/log.hpp"
#include "core/util/task_pool.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::dispatch";

// Runs one command body and makes sure that an escaping exception still
// answers the call; the responder's own guard covers a forgotten answer.
void guarded(const std::function<void(const AppHandle&, Invocation&)>& run, const AppHandle& app, Invocation& inv) {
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

bool CommandTable::invoke_handler(const AppHandle& app, Invocation& inv) const {
  auto it = commands_.find(inv.command);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  log::debug(kLog, "invoke {}", inv.command);
  if (entry.mode == RunMode::sync) {
    guarded(entry.run, app, inv);
    return true;
  }
  auto owned = std::make_shared<Invocation>(std::move(inv));
  TaskPool::async_runtime().spawn([run = &entry.run, app, owned] { guarded(*run, app, *owned); });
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
  for (const auto& [name, entry] : commands_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tv::shell
