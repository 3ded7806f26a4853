#pragma once
// Ending and restarting the running application. The executable path is
// saved once at start-up: after a self-update has replaced the file,
// /proc/self/exe names the deleted old image, and a restart through it would
// silently run the old version again.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tv::shell {

// Remembers the path a restart starts again (the running executable's, or
// the one given).
void save_executable_path();
void save_executable_path(std::filesystem::path path);
[[nodiscard]] std::optional<std::filesystem::path> saved_executable_path();

// Fails with a clear text when a restart could not start the saved path.
[[nodiscard]] Result<void> check_restartable();

// Ends the process with `code` at once: output is flushed, nothing else is
// stopped or saved on the way out.
[[noreturn]] void end_process(int code);

// Replaces the running process with a fresh start of the saved path, with
// the same environment and no arguments. Returns only on failure.
[[nodiscard]] Error restart_process();

}  // namespace tv::shell
