// Installs, as root, the distribution's packages the later steps build and
// run with (Python with pip and venv, Git, CMake and the compilers, wget,
// curl, ffmpeg, lsof), after clearing what an interrupted attempt left.
#include "core/setup/steps/scripts.hpp"
#include "core/setup/steps/table.hpp"
#include "core/util/resources.hpp"

namespace tv::setup {

Result<std::string> system_packages_script() { return fill_script(resources::get("setup/system_packages.sh"), {}); }

// Five of the ten packages stand for the whole list.
template <>
const StepFacts& facts_of<SetupStepId::system_packages>() {
  static constexpr StepFacts kFacts{
      .name = "System Packages",
      .description = "Install Python, cmake, git, and build tools in WSL",
      .installed_check = "dpkg -s python3 cmake build-essential git ffmpeg >/dev/null 2>&1",
      .script = system_packages_script,
      .script_user = ScriptUser::root};
  return kFacts;
}

}  // namespace tv::setup
