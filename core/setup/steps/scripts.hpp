#pragma once
// The script texts the Linux-side steps send, with their values filled in
// (each defined in its step's file). Each step's run sends exactly what these
// return; the tests check the same.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/setup/script_text.hpp"
#include "core/setup/sources.hpp"
#include "core/setup/step.hpp"
#include "core/setup/wsl_script.hpp"

namespace tv::setup {

// The GPU check's whole script.
inline constexpr std::string_view kGpuCheckScript = "nvidia-smi";

[[nodiscard]] Result<std::string> system_packages_script();
[[nodiscard]] Result<std::string> cuda_toolkit_script(const SourceSettings& sources);
[[nodiscard]] Result<std::string> llama_cpp_script(const SourceSettings& sources);
[[nodiscard]] Result<std::string> comfy_ui_script(const SourceSettings& sources);

// The orchestrator's four stage scripts; `source` is the Linux path of the
// service text's temporary file.
[[nodiscard]] Result<std::string> orchestrator_dirs_script();
[[nodiscard]] Result<std::string> orchestrator_copy_script(std::string_view source);
[[nodiscard]] Result<std::string> orchestrator_venv_script();
[[nodiscard]] Result<std::string> orchestrator_deps_script();

// `models_dir` is the Linux path of the models folder.
[[nodiscard]] Result<std::string> wsl_config_script(std::string_view models_dir);

// Runs a built script; one that could not be built fails like one that fails
// to run.
[[nodiscard]] Result<void> run_built_script(const std::string& distro, const Result<std::string>& script,
                                            const StepOutputSender& sender, ScriptUser user = ScriptUser::default_user);

// Runs the script that `build` makes from the page's source settings; a bad
// setting fails the run before anything is sent.
using SourcedScript = Result<std::string> (*)(const SourceSettings& sources);
[[nodiscard]] Result<void> run_sourced_script(const std::string& distro, SourcedScript build,
                                              const StepOutputSender& sender,
                                              ScriptUser user = ScriptUser::default_user);

// A completion test or verification that is one command: true exactly when
// `command` succeeds with bash in the distribution as the default user.
[[nodiscard]] std::function<Result<bool>(const std::string& distro)> command_check(std::string_view command);

}  // namespace tv::setup
