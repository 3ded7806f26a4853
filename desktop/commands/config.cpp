// The configuration and folder commands, and the WSL status query.
#include <mutex>
#include <vector>

#include "core/config/app_config.hpp"
#include "core/util/task_pool.hpp"
#include "core/wsl/bridge.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/file_tree.hpp"
#include "platform/os_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv {
namespace {

using shell::AppHandle;
using shell::Json;
using shell::RunMode;

Result<Json> save(const AppConfig& config) {
  if (auto r = config.save(); !r) return fail(r.error());
  return Json(nullptr);
}

Result<Json> open_directory(const std::string& path) {
  // A NUL would cut the path short for the system, which would then look at
  // (and open) another, shorter path than the one given.
  if (platform::holds_nul(path)) return fail("Directory does not exist yet");
  // Anything that stands there passes, a file as well as a folder; a path
  // that cannot be looked at (no access) counts as missing.
  auto info = platform::file_info(platform::path_from_utf8(path));
  if (!info || !*info) return fail("Directory does not exist yet");
  if (auto r = platform::spawn_detached(platform::Command{"explorer.exe", {path}}); !r)
    return fail_from(r.error(), "Failed to open explorer");
  return Json(nullptr);
}

// get_config's loads. A load waits for wsl.exe, so it runs on the async
// runtime and the main thread only hands the call over. One load runs at a
// time; every call that arrives meanwhile is answered by the next load, which
// starts after it arrived, so a flood of calls costs two loads, not one each.
class ConfigLoads {
 public:
  void request(shell::Responder responder) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(responder));
      if (running_) return;
      running_ = true;
    }
    TaskPool::async_runtime().spawn([this] { serve(); });
  }

 private:
  void serve() {
    for (;;) {
      std::vector<shell::Responder> batch;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      auto config = AppConfig::load();
      for (auto& r : batch) {
        if (config)
          r.resolve(config->to_json());
        else
          r.reject(config.error().message());
      }
    }
  }

  std::mutex mutex_;
  bool running_ = false;
  std::vector<shell::Responder> waiting_;
};

}  // namespace

void register_config_commands(shell::CommandTable& table) {
  table.add<>("get_config", RunMode::sync, {}, [](const AppHandle&, shell::Responder responder) {
    static auto* loads = new ConfigLoads;  // outlives every task that serves it
    loads->request(std::move(responder));
  });
  table.add<AppConfig>("save_config", RunMode::sync, {"config"},
                       [](const AppHandle&, const AppConfig& config) { return save(config); });
  table.add<AppConfig>("complete_setup", RunMode::sync, {"config"}, [](const AppHandle&, AppConfig config) {
    config.first_run_complete = true;
    return save(config);
  });
  table.add<std::string>("open_directory", RunMode::sync, {"path"},
                         [](const AppHandle&, const std::string& path) { return open_directory(path); });
  table.add<>("check_wsl_status", RunMode::sync, {},
              [](const AppHandle&) -> Result<Json> { return wsl::check_wsl_status().to_json(); });
}

}  // namespace tv
