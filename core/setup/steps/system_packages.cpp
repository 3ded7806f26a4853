// Installs, as root, the distribution's packages the later steps build and
// run with (Python with pip and venv, Git, CMake and the compilers, wget,
// curl, ffmpeg, lsof), after clearing what an interrupted attempt left.
#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"

namespace tv::setup {

Result<std::string> system_packages_script() { return fill_script(resources::get("setup/system_packages.sh"), {}); }

}  // namespace tv::setup
