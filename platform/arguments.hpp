#pragma once
// The program's own command-line arguments as UTF-8 text.
#include <string>
#include <vector>

namespace tv::platform {

// Every argument, the program's name first, as UTF-8. On Windows they are
// read from the UTF-16 command line (argc and argv, in the system's code
// page, would lose what that page cannot hold: a folder named in Chinese,
// say); elsewhere argv is UTF-8 already and is taken as given.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tv::platform
