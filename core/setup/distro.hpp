#pragma once
// Finding the Linux distribution to work in: which of those that WSL lists
// (core/wsl/distros.hpp) answer, and whether one has a user account yet.
// Each call starts wsl.exe and waits for it: in a setup step without a time
// limit, in a quick command (the resume after a restart) each run bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/wsl/distros.hpp"

namespace tv::setup {

// How long each wsl.exe run below may take (see core/wsl/distros.hpp).
using wsl::Wait;

// The distribution starts and runs "echo ok".
[[nodiscard]] bool probe_distro(const std::string& name, Wait wait = Wait::unbounded());

// The distribution's /home holds at least one entry.
[[nodiscard]] bool distro_has_user(const std::string& name, Wait wait = Wait::unbounded());

// The first that answers, trying "Ubuntu" exactly, then names holding
// "ubuntu", then "debian", then all, each pass in list order (a silent name
// is tried again in each later pass it belongs to).
[[nodiscard]] std::optional<std::string> find_accessible_distro(Wait wait = Wait::unbounded());

// Stores `name` as the configuration's distribution; failures are ignored.
void remember_distro(const std::string& name);

// Starts the distribution's first-run console, where the user creates the
// Linux account, and waits for it to close; a failure to start is ignored.
void launch_first_run(const std::string& name);

// "exit code: 3"; a code with its highest bit set in hexadecimal,
// "exit code: 0xc000013a".
[[nodiscard]] std::string exit_status_text(std::uint32_t code);

}  // namespace tv::setup
