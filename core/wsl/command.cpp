/*
 * Builds every wsl.exe command line: bare wsl.exe options, a program run in a named distribution,
 * or that distribution's login shell.
 */
#include "core/wsl/command.hpp"

namespace tv::wsl {
namespace {
constexpr const char* kProgram = "wsl.exe";
}  // namespace

platform::Command wsl_command(std::initializer_list<std::string_view> options) {
  platform::Command cmd{kProgram, {}, {}, {}};
  for (auto o : options) cmd.args.emplace_back(o);
  return cmd;
}

platform::Command in_distro(std::string_view distro, std::vector<std::string> argv, WslUser user) {
  platform::Command cmd = login_shell(distro);
  // "-u root" goes before "--exec", because everything after "--exec" reaches the program in the
  // distribution as its own arguments.
  if (user == WslUser::root) cmd.args.insert(cmd.args.end(), {"-u", "root"});
  cmd.args.emplace_back("--exec");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return cmd;
}

platform::Command login_shell(std::string_view distro) {
  return platform::Command{kProgram, {"-d", std::string(distro)}, {}, {}};
}

}  // namespace tv::wsl
