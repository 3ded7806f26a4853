#include "platform/arguments.hpp"

namespace tv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace tv::platform
