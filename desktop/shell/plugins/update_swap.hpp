#pragma once
// Putting a new executable in place of the running one where a running
// executable cannot be overwritten but can be renamed (Windows): the running
// file is renamed aside to "<target>.old", the new one moved into its place,
// and the old file removed at the next start.
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace tv::shell::updater {

// Whether an install renames the running executable aside first: on Windows
// its file is locked while it runs; elsewhere the new file is renamed over
// it, and the running process keeps its old image.
#ifdef _WIN32
inline constexpr bool kInstallsAside = true;
#else
inline constexpr bool kInstallsAside = false;
#endif

// Where a replaced executable waits for the next start: "<target>.old".
[[nodiscard]] std::filesystem::path replaced_path(const std::filesystem::path& target);

// Renames `target` aside to "<target>.old" and runs `put_in_place`, which
// moves the new file to `target`. Whatever fails, a runnable executable keeps
// the name `target`: an earlier update's old file that cannot go (it still
// runs) stops the install before anything changed, and after the rename
// aside the old file is put back.
[[nodiscard]] Result<void> install_aside(const std::filesystem::path& target,
                                         const std::function<Result<void>()>& put_in_place);

// Removes the executable that an install renamed aside, once it no longer
// runs (at start-up); nothing there is no failure.
void remove_replaced_executable(const std::filesystem::path& target);

}  // namespace tv::shell::updater
