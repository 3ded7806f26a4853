// A Windows program of our own for the argument tests: prints its arguments
// after its name as the platform layer gives them, each followed by a NUL.
// A plain main, as the tools have: its argv is in the system's code page.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/arguments.hpp"

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const auto args = tv::platform::program_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::fwrite(args[i].data(), 1, args[i].size(), stdout);
    std::fputc('\0', stdout);
  }
  return 0;
}
