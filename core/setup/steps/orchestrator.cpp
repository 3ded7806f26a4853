// Installs the orchestrator service: copies its text from the executable into
// ~/.tolvanger/orchestrator, gives it a virtual environment and installs the
// three packages it imports. The service itself is never started here.
#include <filesystem>

#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::setup {
namespace {

// Unlike the WSL step's say, this waits for room in a full queue, so progress lines are not
// dropped while the receiver is still there.
void say(const StepOutputSender& sender, std::string line) {
  (void)sender.send(StepOutputLine{std::move(line), false});
}

}  // namespace

// Each of the four builders fills an embedded script resource through fill_script; only the copy
// script gets a value, SOURCE, the path from which the distribution reads the staged file.
Result<std::string> orchestrator_dirs_script() { return fill_script(resources::get("setup/orchestrator_dirs.sh"), {}); }

Result<std::string> orchestrator_copy_script(std::string_view source) {
  return fill_script(resources::get("setup/orchestrator_copy.sh"), {{"SOURCE", std::string(source)}});
}

Result<std::string> orchestrator_venv_script() { return fill_script(resources::get("setup/orchestrator_venv.sh"), {}); }

Result<std::string> orchestrator_deps_script() { return fill_script(resources::get("setup/orchestrator_deps.sh"), {}); }

namespace {

// Runs directories, copy, virtual environment and dependencies in that order, and stops at the
// first failing script, returning its result as it is.
Result<void> run(const std::string& distro, const StepOutputSender& sender) {
  say(sender, "Creating orchestrator directory...");
  if (auto r = run_built_script(distro, orchestrator_dirs_script(), sender); !r) return r;

  say(sender, "Writing orchestrator.py...");
  // The service text is staged as a file on the Windows side, and the copy script reaches it
  // through the path that to_wsl_path gives.
  const auto tmp = platform::app_data_dir() / "orchestrator.py.tmp";
  std::error_code ignored;
  // A folder that cannot be made shows up as the write failure below.
  (void)platform::create_private_dir(tmp.parent_path());
  if (auto w = platform::write_file_atomic(tmp, resources::get("orchestrator.py")); !w)
    return fail_from(w.error(), "Failed to write temp orchestrator.py");

  if (auto r = run_built_script(distro, orchestrator_copy_script(wsl::to_wsl_path(tmp)), sender); !r) return r;
  // The staged file is removed only after a successful copy; a failed copy returns early and
  // leaves it behind, and a failed removal only sets ignored.
  std::filesystem::remove(tmp, ignored);

  say(sender, "Creating Python virtual environment...");
  if (auto r = run_built_script(distro, orchestrator_venv_script(), sender); !r) return r;

  say(sender, "Installing orchestrator dependencies...");
  return run_built_script(distro, orchestrator_deps_script(), sender);
}

}  // namespace

SetupStep orchestrator_step() {
  // Completion and verification share this one existence test, so the packages from the
  // dependencies script are not checked again.
  constexpr std::string_view kInstalled = "test -f $HOME/.tolvanger/orchestrator/venv/bin/python3";
  return {.id = SetupStepId::orchestrator,
          .name = "Orchestrator",
          .description = "Set up the backend service manager",
          .needs_reboot = [] { return false; },
          .is_complete = command_check(kInstalled),
          .run = run,
          .verify = command_check(kInstalled)};
}

}  // namespace tv::setup
