#pragma once
// The one place that spells wsl.exe command lines. Everything the
// application asks of WSL goes through these, so the order of wsl.exe's own
// options and the "--exec" that ends them is written once.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tv::wsl {

enum class WslUser { default_user, root };

// wsl.exe with its own options only, e.g. {"--list", "--quiet"}.
[[nodiscard]] platform::Command wsl_command(std::initializer_list<std::string_view> options);

// wsl.exe -d DISTRO [-u root] --exec ARGV...: ARGV run inside the
// distribution as they are. Never "--": wsl.exe hands the text after it to
// the distribution's shell, which would read quotes, "$" and backticks in
// the arguments; whatever needs a shell says "bash -c SCRIPT" itself.
[[nodiscard]] platform::Command in_distro(std::string_view distro, std::vector<std::string> argv,
                                          WslUser user = WslUser::default_user);

// bash inside the distribution, its script on standard input.
[[nodiscard]] inline platform::Command bash_in(std::string_view distro, WslUser user = WslUser::default_user) {
  return in_distro(distro, {"bash"}, user);
}

// bash -c COMMAND inside the distribution.
[[nodiscard]] inline platform::Command bash_command_in(std::string_view distro, std::string_view command,
                                                       WslUser user = WslUser::default_user) {
  return in_distro(distro, {"bash", "-c", std::string(command)}, user);
}

// wsl.exe -d DISTRO: the distribution's login shell in a console of its own.
[[nodiscard]] platform::Command login_shell(std::string_view distro);

}  // namespace tv::wsl
