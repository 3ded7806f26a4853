#pragma once
// For the test-only executables: every setup step replaced by one that runs
// a given bash script in the distribution, streaming its output the way the
// real steps do, so that tests and benchmarks can drive run_setup_step with
// output of their choosing through the real command, channel and hosts.
#include <filesystem>

#include "base/result.hpp"
#include "core/setup/step.hpp"

namespace tv::testing {

// Reads the script from `file`: eight steps that each run it, are never
// complete beforehand and verify once it ran.
[[nodiscard]] Result<setup::StepList> scripted_steps(const std::filesystem::path& file);

}  // namespace tv::testing
