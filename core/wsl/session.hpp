#pragma once
// The configuration as every command loads it: the file, and the work that
// loading it does in the Linux environment.
#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/util/timeouts.hpp"

namespace tv::wsl {

// Reads the configuration (AppConfig::load; its failure is this one's, with
// no wsl.exe started). When it names exactly "Ubuntu", lists the
// distributions and stores the best-named one when that differs
// (AppConfig::store_found_distro; the load answers the file as it then
// stands). Then always removes a leftover sudoers drop-in inside the
// distribution as root, whatever comes of that. Starts wsl.exe once or
// twice and waits for it, each run within the quick bound
// (`limits.quick_run`); wsl.exe runs with no lock held, so a save never
// waits for it.
[[nodiscard]] Result<AppConfig> load_config(const timeouts::Limits& limits = {});

}  // namespace tv::wsl
