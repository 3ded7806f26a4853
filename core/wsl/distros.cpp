#include "core/wsl/distros.hpp"

#include "core/util/log.hpp"
#include "core/util/quick_run.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::wsl {
namespace {
constexpr const char* kTarget = "tolvanger::wsl";
}  // namespace

Result<platform::Output> run_wsl(const platform::Command& cmd, Wait wait, platform::RunOptions options) {
  if (!wait.bound) return platform::run(cmd, options);
  options.timeout = wait.bound;
  return run_quick(cmd, options);
}

std::vector<std::string> list_wsl_distros(Wait wait) {
  auto out = run_wsl(wsl_command({"--list", "--quiet"}), wait);
  if (!out) return {};
  // Without WSL, or without any distribution, wsl.exe prints a message and
  // fails; that message is not a list of names.
  if (out->exit_code != 0) {
    log::debug(kTarget, "wsl.exe --list --quiet exited with {}", out->exit_code);
    return {};
  }
  return decode_wsl_list_quiet(out->out);
}

}  // namespace tv::wsl
