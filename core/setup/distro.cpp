#include "core/setup/distro.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/session.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace {

constexpr const char* kTarget = "tolvanger::setup";

}  // namespace

bool probe_distro(const std::string& name, Wait wait) {
  auto out = wsl::run_wsl(wsl::in_distro(name, {"echo", "ok"}), wait);
  return out && out->exit_code == 0 && text::utf8_lossy(out->out).find("ok") != std::string::npos;
}

bool distro_has_user(const std::string& name, Wait wait) {
  platform::RunOptions quiet;
  quiet.discard_output = true;
  auto out = wsl::run_wsl(wsl::bash_command_in(name, "[ $(ls /home/ | wc -l) -gt 0 ]"), wait, quiet);
  return out && out->exit_code == 0;
}

std::optional<std::string> find_accessible_distro(Wait wait) {
  const auto names = wsl::list_wsl_distros(wait);
  if (names.empty()) return std::nullopt;
  const std::function<bool(const std::string&)> passes[] = {
      [](const std::string& n) { return n == "Ubuntu"; },
      [](const std::string& n) { return text::ascii_lower(n).find("ubuntu") != std::string::npos; },
      [](const std::string& n) { return text::ascii_lower(n).find("debian") != std::string::npos; },
      [](const std::string&) { return true; },
  };
  for (const auto& belongs : passes)
    for (const auto& n : names)
      if (belongs(n) && probe_distro(n, wait)) return n;
  return std::nullopt;
}

void remember_distro(const std::string& name) {
  auto config = wsl::load_config();
  if (!config) {
    log::debug(kTarget, "cannot load the configuration to remember {}: {}", name, config.error().full());
    return;
  }
  config->wsl_distro = name;
  if (auto saved = config->save(); !saved)
    log::debug(kTarget, "cannot save the configuration to remember {}: {}", name, saved.error().full());
}

void launch_first_run(const std::string& name) {
  auto r = platform::run_console(wsl::login_shell(name));
  if (!r) log::debug(kTarget, "first start of {} could not start: {}", name, r.error().full());
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace tv::setup
