#pragma once
// The parts of start-up that do not need the window: fatal exits and the
// context built on a thread of its own.
#include <cstddef>
#include <functional>
#include <string_view>

#include "desktop/shell/context.hpp"

namespace tv {

// Exit status of every fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Writes "tolvanger: MESSAGE" as one line to standard error and exits with
// kFatalExitStatus.
[[noreturn]] void fatal(std::string_view message);

// Runs `build` on a thread with an 8 MiB stack, waits for it and hands back
// its context. A builder that throws is fatal, with a one-line message that
// says the generated application context failed during creation.
[[nodiscard]] shell::AppContext build_context_on_own_thread(const std::function<shell::AppContext()>& build);

// What every start of the desktop application does before its window, in
// order: the running executable's path is saved first of all, before
// anything could replace the file (a restart starts this path again), the
// log filter is read from the environment, and the embedded interface's
// context is built on a thread of its own (the plugins read their settings
// from it as they are created).
[[nodiscard]] shell::AppContext start_desktop();

}  // namespace tv
