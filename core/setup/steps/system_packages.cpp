// Installs, as root, the distribution's packages the later steps build and
// run with (Python with pip and venv, Git, CMake and the compilers, wget,
// curl, ffmpeg, lsof), after clearing what an interrupted attempt left.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"

namespace tv::setup {

Result<std::string> system_packages_script() { return fill_script(resources::get("setup/system_packages.sh"), {}); }

namespace {

// Five of the ten packages stand for the whole list.
constexpr std::string_view kInstalled = "dpkg -s python3 cmake build-essential git ffmpeg >/dev/null 2>&1";

}  // namespace

SetupStep system_packages_step() {
  return {.id = SetupStepId::system_packages,
          .name = "System Packages",
          .description = "Install Python, cmake, git, and build tools in WSL",
          .needs_reboot = [] { return false; },
          .is_complete = command_check(kInstalled),
          .run =
              [](const std::string& distro, const StepOutputSender& sender) {
                return run_built_script(distro, system_packages_script(), sender, ScriptUser::root);
              },
          .verify = command_check(kInstalled)};
}

}  // namespace tv::setup
