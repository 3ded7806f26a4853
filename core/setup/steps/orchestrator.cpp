#include "core/setup/steps/orchestrator.hpp"

#include <filesystem>

#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::setup {
namespace {

constexpr std::string_view kInstalled = "test -f $HOME/.tolvanger/orchestrator/venv/bin/python3";

void say(const StepOutputSender& sender, std::string line) { (void)sender.send(StepOutputLine{std::move(line), false}); }

// Runs one stage script; a script that cannot be built fails like one that
// fails to run.
Result<void> stage(const std::string& distro, const Result<std::string>& script, const StepOutputSender& sender) {
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender);
}

}  // namespace

Result<bool> OrchestratorStep::is_complete(const std::string& distro) const { return run_check(distro, kInstalled); }

Result<bool> OrchestratorStep::verify(const std::string& distro) const { return run_check(distro, kInstalled); }

Result<void> OrchestratorStep::run(const std::string& distro, StepOutputSender sender) const {
  say(sender, "Creating orchestrator directory...");
  if (auto r = stage(distro, orchestrator_dirs_script(), sender); !r) return r;

  say(sender, "Writing orchestrator.py...");
  const auto tmp = platform::app_data_dir() / "orchestrator.py.tmp";
  std::error_code ignored;
  // A folder that cannot be made shows up as the write failure below.
  (void)platform::create_private_dir(tmp.parent_path());
  if (auto w = platform::write_file_atomic(tmp, resources::get("orchestrator.py")); !w) return fail("Failed to write temp orchestrator.py: {}", w.error().message());

  if (auto r = stage(distro, orchestrator_copy_script(wsl::to_wsl_path(tmp)), sender); !r) return r;
  std::filesystem::remove(tmp, ignored);

  say(sender, "Creating Python virtual environment...");
  if (auto r = stage(distro, orchestrator_venv_script(), sender); !r) return r;

  say(sender, "Installing orchestrator dependencies...");
  return stage(distro, orchestrator_deps_script(), sender);
}

}  // namespace tv::setup
