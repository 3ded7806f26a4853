#include "desktop/shell/commands.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// One answer for all the calls that shared a run.
Responder shared_answer(std::vector<Responder> all) {
  return Responder([all = std::move(all)](const Reply& r) mutable {
    for (auto& each : all) {
      if (r.ok)
        each.resolve(r.value);
      else
        each.reject(r.error);
    }
  });
}

}  // namespace

// The calls of serial commands, in the order they came, served one at a time
// on the async runtime by one task that ends when the lane is empty (and is
// started again by the next call). The task holds the lane, so that it
// outlives a table that goes before it; the table's entries outlive it as
// every task's do.
class CommandTable::Lane : public std::enable_shared_from_this<Lane> {
 public:
  void post(const Run* run, bool shared, const AppHandle& app, Invocation inv) {
    {
      std::lock_guard lock(mutex_);
      // A call joins the one queued last when both share: that run starts
      // after this call came, so its answer is as fresh as a run of its own.
      if (shared && !queue_.empty() && queue_.back().shared && queue_.back().run == run) {
        queue_.back().calls.push_back(std::move(inv));
        return;
      }
      Batch b{run, shared, app, {}};
      b.calls.push_back(std::move(inv));
      queue_.push_back(std::move(b));
      if (std::exchange(serving_, true)) return;
    }
    TaskPool::async_runtime().spawn([self = shared_from_this()] { self->serve(); });
  }

 private:
  struct Batch {
    const Run* run;
    bool shared;
    AppHandle app;
    std::vector<Invocation> calls;
  };

  void serve() {
    for (;;) {
      std::optional<Batch> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          serving_ = false;
          return;
        }
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      Invocation& first = next->calls.front();
      if (next->calls.size() > 1) {
        std::vector<Responder> all;
        all.reserve(next->calls.size());
        for (auto& c : next->calls) all.push_back(std::move(c.responder));
        first.responder = shared_answer(std::move(all));
      }
      guarded(*next->run, next->app, first);
    }
  }

  std::mutex mutex_;
  std::deque<Batch> queue_;
  bool serving_ = false;
};

void CommandTable::answer(Invocation& inv, Result<Json> r) {
  if (r) {
    inv.responder.resolve(std::move(*r));
    return;
  }
  log::warn(kLog, "command {} failed: {}", inv.command, r.error().full());
  inv.responder.reject(r.error().message());
}

std::shared_ptr<CommandTable::Lane> CommandTable::make_lane() { return std::make_shared<Lane>(); }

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
  if (entry.mode == RunMode::serial || entry.mode == RunMode::serial_shared) {
    lane_->post(&entry.run, entry.mode == RunMode::serial_shared, app, std::move(inv));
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
