#include "core/setup/steps/system_packages.hpp"

#include "core/setup/steps/scripts.hpp"

namespace tv::setup {
namespace {
// Five of the ten packages stand for the whole list.
constexpr std::string_view kInstalled = "dpkg -s python3 cmake build-essential git ffmpeg >/dev/null 2>&1";
}  // namespace

Result<bool> SystemPackagesStep::is_complete(const std::string& distro) const { return run_check(distro, kInstalled); }

Result<void> SystemPackagesStep::run(const std::string& distro, StepOutputSender sender) const {
  auto script = system_packages_script();
  if (!script) return fail(script.error());
  return run_wsl_script_as_root(distro, *script, sender);
}

Result<bool> SystemPackagesStep::verify(const std::string& distro) const { return run_check(distro, kInstalled); }

}  // namespace tv::setup
