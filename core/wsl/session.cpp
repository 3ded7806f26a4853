/*
 * Loads the configuration for a command and does two chores in WSL that go with loading it. If the
 * file still names "Ubuntu", that name is replaced by a registered distribution. A leftover
 * sudoers drop-in is then removed as root.
 */
#include "core/wsl/session.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/quick_run.hpp"
#include "core/util/text.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/distros.hpp"
#include "platform/process.hpp"

namespace tv::wsl {
namespace {

constexpr const char* kCleanup = "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Names are tried in order: exactly "Ubuntu", then one containing "ubuntu" in any ASCII case, then
// "debian", then the first listed. For example, {"Debian", "Ubuntu-22.04"} gives "Ubuntu-22.04".
// The result is none only for an empty list.
std::optional<std::string> choose_distro(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == "Ubuntu") return n;
  for (const auto& n : names)
    if (contains(text::ascii_lower(n), "ubuntu")) return n;
  for (const auto& n : names)
    if (contains(text::ascii_lower(n), "debian")) return n;
  if (!names.empty()) return names.front();
  return std::nullopt;
}

// The best-named distribution when it differs from "Ubuntu"; none when the
// list cannot be read, is empty or holds "Ubuntu" itself.
std::optional<std::string> redetect_distro(const timeouts::Limits& limits) {
  // A list that failed or timed out comes back empty, so nothing is chosen and the configuration
  // keeps "Ubuntu".
  auto chosen = choose_distro(list_wsl_distros(Wait::quick(limits)));
  if (!chosen || *chosen == "Ubuntu") return std::nullopt;
  return chosen;
}

void remove_sudoers_dropin(const AppConfig& config, const timeouts::Limits& limits) {
  // The outcome is ignored, including a timeout, and output is discarded; rm -f also makes a
  // missing file no failure.
  platform::RunOptions quiet;
  quiet.discard_output = true;
  quiet.timeout = limits.quick_run;
  (void)run_quick(bash_command_in(config.wsl_distro, kCleanup, WslUser::root), quiet);
}

}  // namespace

Result<AppConfig> load_config(const timeouts::Limits& limits) {
  auto config = AppConfig::load();
  if (!config) return config;
  // Only the exact name "Ubuntu" starts the listing; any other configured name is kept without
  // running wsl.exe.
  if (config->wsl_distro == "Ubuntu") {
    if (auto found = redetect_distro(limits)) config = AppConfig::store_found_distro(std::move(*config), *found);
  }
  // This runs after any redetection, so it targets the distribution that the returned
  // configuration names.
  remove_sudoers_dropin(*config, limits);
  return config;
}

}  // namespace tv::wsl
