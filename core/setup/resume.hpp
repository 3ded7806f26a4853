#pragma once
// Restarting the machine in the middle of setup and taking up again after
// it. The application registers itself to start at the user's next logon
// (the Run key value TolvangerResume, written with `reg`), asks for the
// restart with `shutdown.exe`, and at the next start finds the registration,
// removes it and brings the setup state up to date.
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "core/util/timeouts.hpp"

namespace tv::setup {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kResumeValue = "TolvangerResume";
inline constexpr const char* kRestartComment = "Tolvanger requires a restart to complete WSL2 setup";

// Writes the resume value (the executable's path in double quotes; when the
// path is unknown, nothing) and starts the restart without waiting for it.
// The error is the system's text when shutdown.exe cannot be started.
[[nodiscard]] Result<void> restart_computer(const std::optional<std::filesystem::path>& executable);

// True when the resume value was there (it is then removed and the state
// brought up to date: see the implementation); false, with nothing else
// done, when it was not. Never fails; may wait for the user in a console.
// Each reg and wsl.exe run of the search is within `limits.quick_run`.
[[nodiscard]] bool check_resume_after_restart(const timeouts::Limits& limits = {});

// A setup was begun and is not finished. The error is the state's load error.
[[nodiscard]] Result<bool> has_setup_in_progress();

// Forgets all setup progress: the state file, the resume value, and the
// configuration's first_run_complete. Every failure is ignored.
void reset_setup();

}  // namespace tv::setup
