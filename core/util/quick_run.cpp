#include "core/util/quick_run.hpp"

#include <string>

#include "core/util/log.hpp"
#include "core/util/timeouts.hpp"

namespace tv {

Result<platform::Output> run_quick(const platform::Command& cmd, platform::RunOptions options) {
  if (!options.timeout) options.timeout = timeouts::Limits{}.quick_run;
  auto r = platform::run(cmd, options);
  if (!r) {
    std::string line = cmd.program;
    for (const auto& a : cmd.args) line += " " + a;
    log::warn("tolvanger::process", "{}: {}", line, r.error().full());
  }
  return r;
}

}  // namespace tv
