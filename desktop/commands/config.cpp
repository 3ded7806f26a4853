// The configuration and folder commands, and the WSL status query.

#include "core/config/app_config.hpp"
#include "core/wsl/bridge.hpp"
#include "core/wsl/session.hpp"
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
  return transform(config.save(), [] { return Json(nullptr); });
}

Result<Json> open_directory(const std::string& path) {
  // A NUL would cut the path short for the system, which would then look at
  // (and open) another, shorter path than the one given.
  if (platform::holds_nul(path)) return fail("Directory does not exist yet");
  // Only a folder is shown: Explorer given a file opens it, which runs a
  // program or a script. A file, and a path that cannot be looked at (no
  // access), answer as a missing folder does.
  auto info = platform::file_info(platform::path_from_utf8(path));
  if (!info || !*info || (*info)->kind != platform::FileKind::directory) return fail("Directory does not exist yet");
  if (auto r = platform::spawn_detached(platform::Command{"explorer.exe", {path}}); !r)
    return fail_from(r.error(), "Failed to open explorer");
  return Json(nullptr);
}

}  // namespace

// The quick commands of this file run one after another on the serial lane,
// never on the main thread: a load and the status query wait for wsl.exe.
// Taken in the order called, a get_config after a save answers what was
// saved. A save made while a load waits is kept by the load itself, from
// whichever thread (AppConfig::store_found_distro). Calls of get_config that wait
// together share one load.
void register_config_commands(shell::CommandTable& table, const timeouts::Limits& limits) {
  table.add<>("get_config", RunMode::serial_shared, {}, [limits](const AppHandle&) {
    return transform(wsl::load_config(limits), [](const AppConfig& config) { return config.to_json(); });
  });
  table.add<AppConfig>("save_config", RunMode::serial, {"config"},
                       [](const AppHandle&, const AppConfig& config) { return save(config); });
  table.add<AppConfig>("complete_setup", RunMode::serial, {"config"}, [](const AppHandle&, AppConfig config) {
    config.first_run_complete = true;
    return save(config);
  });
  table.add<std::string>("open_directory", RunMode::serial, {"path"},
                         [](const AppHandle&, const std::string& path) { return open_directory(path); });
  table.add<>("check_wsl_status", RunMode::serial, {},
              [limits](const AppHandle&) -> Result<Json> { return wsl::check_wsl_status(limits).to_json(); });
}

}  // namespace tv
