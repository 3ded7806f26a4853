// Hardware detection and rating, and the system scan before setup.
#include "core/setup/hardware.hpp"
#include "core/setup/scan.hpp"
#include "core/setup/tiers.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {

void register_hardware_commands(shell::CommandTable& table) {
  using setup::SystemInfo;
  using shell::AppHandle;
  using shell::Json;
  using shell::RunMode;

  table.add<>("detect_hardware", RunMode::sync, {},
              [](const AppHandle&) -> Result<Json> { return setup::detect_system_info().to_json(); });
  table.add<SystemInfo>("get_capabilities", RunMode::sync, {"systemInfo"},
                        [](const AppHandle&, const SystemInfo& info) -> Result<Json> {
                          return setup::assess_capabilities(info).to_json();
                        });
  table.add<SystemInfo>("get_recommendations", RunMode::sync, {"systemInfo"},
                        [](const AppHandle&, const SystemInfo& info) -> Result<Json> {
                          return setup::recommend_for_system(info).to_json();
                        });
  table.add<>("scan_system", RunMode::blocking, {},
              [](const AppHandle&) -> Result<Json> { return setup::run_scan().to_json(); });
  table.add<>("get_scan_result", RunMode::sync, {}, [](const AppHandle&) -> Result<Json> {
    auto r = setup::ScanResult::load();
    return r ? r->to_json() : Json(nullptr);
  });
}

}  // namespace tv
