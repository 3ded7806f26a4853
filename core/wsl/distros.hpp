#pragma once
// The names of the registered distributions, as `wsl.exe --list --quiet`
// prints them: the configuration's choice of a distribution and the setup's
// search both read the list through this one call.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/util/timeouts.hpp"
#include "platform/process.hpp"

namespace tv::wsl {

// How long a wsl.exe run may take: unbounded in a setup step; `quick` bounds
// it as every program of a quick command is (run_quick), and a run ended at
// the bound counts as one that failed.
struct Wait {
  std::optional<std::chrono::milliseconds> bound;

  [[nodiscard]] static Wait unbounded() { return {}; }
  [[nodiscard]] static Wait quick(const timeouts::Limits& limits) { return {limits.quick_run}; }
};

// platform::run(), or run_quick() within the bound.
[[nodiscard]] Result<platform::Output> run_wsl(const platform::Command& cmd, Wait wait,
                                               platform::RunOptions options = {});

// The registered names in list order; empty when wsl.exe cannot start or
// says it cannot list (no WSL, no distribution), so that its message is
// never taken for names.
[[nodiscard]] std::vector<std::string> list_wsl_distros(Wait wait = Wait::unbounded());

}  // namespace tv::wsl
