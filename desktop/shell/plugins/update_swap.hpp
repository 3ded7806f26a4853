#pragma once
// Where a running executable cannot be overwritten but can be renamed
// (Windows), an install gives the running file the name "<target>.old" in
// the same system call that moves the new one into its place
// (install_release), and the next start removes the old file.
#include <filesystem>

namespace tv::shell::updater {

// Where a replaced executable waits for the next start: "<target>.old".
[[nodiscard]] std::filesystem::path replaced_path(const std::filesystem::path& target);

// Removes the executable that an install renamed aside, once it no longer
// runs (at start-up); nothing there is no failure.
void remove_replaced_executable(const std::filesystem::path& target);

}  // namespace tv::shell::updater
