#pragma once
// For the test-only executables: every setup step replaced by one that runs
// a given bash script in the distribution, streaming its output the way the
// real steps do, so that tests and benchmarks can drive run_setup_step with
// output of their choosing through the real command, channel and hosts.
#include <filesystem>

#include "base/result.hpp"

namespace tv::testing {

// Reads the script from `file`; every step then runs it, is never complete
// beforehand and verifies once it ran.
[[nodiscard]] Result<void> use_scripted_steps(const std::filesystem::path& file);

}  // namespace tv::testing
