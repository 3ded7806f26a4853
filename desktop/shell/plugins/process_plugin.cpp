#include <cstdint>

#include "core/util/log.hpp"
#include "desktop/shell/plugins/plugins.hpp"
#include "desktop/shell/process_control.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::process";

}  // namespace

Plugin process_plugin(HostServices services) {
  auto exit = services.exit ? services.exit : [](int code) { end_process(code); };
  auto restart = services.restart ? services.restart : [] {
    Error e = restart_process();
    log::error(kLog, "{}", e.full());
  };

  Plugin p{"process", {}};
  p.commands.emplace("exit", PluginCommand{RunMode::sync, [exit](const AppHandle& app, Invocation& inv) {
                       auto code = take_arg<std::int32_t>(inv.command, "code", inv.args);
                       if (!code) return inv.responder.reject(std::move(code.error()));
                       inv.responder.resolve(nullptr);
                       // Queued behind the answer, so the page has it first.
                       app.main_loop().post([exit, code = *code] { exit(code); });
                     }});
  const bool own_restart = !services.restart;
  p.commands.emplace("restart", PluginCommand{RunMode::sync, [restart, own_restart](const AppHandle& app, Invocation& inv) {
                       // Refused up front when the saved path cannot be started,
                       // rather than answering and then failing unseen.
                       if (own_restart)
                         if (auto ok = check_restartable(); !ok) return inv.responder.reject(ok.error().message());
                       inv.responder.resolve(nullptr);
                       app.main_loop().post(restart);
                     }});
  return p;
}

}  // namespace tv::shell
