#pragma once
// The programs that quick commands wait for (wsl.exe's status, lists and
// probes, the configuration load's two, reg): each is bounded, so that a
// program that hangs holds a command for a while at most, never for good.
#include "base/result.hpp"
#include "platform/process.hpp"

namespace tv {

// platform::run() bounded by the options' time-out (the caller's quick_run;
// when none is set, the default's): past it the program is ended with
// everything it started. A run that fails (the program did not start, did
// not end in time, printed too much) is logged as a warning that names the
// program and its arguments.
[[nodiscard]] Result<platform::Output> run_quick(const platform::Command& cmd, platform::RunOptions options = {});

}  // namespace tv
