#include <cstdint>

#include "core/util/log.hpp"
#include "desktop/shell/plugins/plugins.hpp"
#include "desktop/shell/process_control.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::process";

}  // namespace

void add_process_plugin(CommandTable& table, const HostServices& services) {
  auto exit = services.exit ? services.exit : [](int code) { end_process(code); };
  auto restart = services.restart ? services.restart : [] {
    Error e = restart_process();
    log::error(kLog, "{}", e.full());
  };

  table.add<std::int32_t>("plugin:process|exit", RunMode::sync, {"code"},
                          [exit](const AppHandle& app, Responder responder, std::int32_t code) {
                            responder.resolve(nullptr);
                            // Queued behind the answer, so the page has it first.
                            app.main_loop().post([exit, code] { exit(code); });
                          });
  const bool own_restart = !services.restart;
  table.add<>("plugin:process|restart", RunMode::sync, {},
              [restart, own_restart](const AppHandle& app, Responder responder) {
                // Refused up front when the saved path cannot be started,
                // rather than answering and then failing unseen.
                if (own_restart)
                  if (auto ok = check_restartable(); !ok) return responder.reject(ok.error().message());
                responder.resolve(nullptr);
                app.main_loop().post(restart);
              });
}

}  // namespace tv::shell
