// The step list as the setup screen and the runner see it, and the wsl.exe
// command lines every part of the application builds through one place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/setup/runner.hpp"
#include "core/setup/steps/list.hpp"
#include "core/wsl/command.hpp"
#include "support/setup_steps.hpp"

namespace {

using tv::setup::SetupStepId;

struct StepRow {
  SetupStepId id;
  const char* name;
  bool requires_admin;
};

TEST(StepTable, ListsEveryStepOnceInStepOrderWithItsFacts) {
  const std::vector<StepRow> expected{
      {SetupStepId::enable_wsl, "Enable WSL2", true},
      {SetupStepId::system_packages, "System Packages", false},
      {SetupStepId::gpu_verification, "GPU Verification", false},
      {SetupStepId::cuda_toolkit, "CUDA Toolkit", false},
      {SetupStepId::llama_cpp, "llama.cpp", false},
      {SetupStepId::comfy_ui, "ComfyUI", false},
      {SetupStepId::orchestrator, "Orchestrator", false},
      {SetupStepId::wsl_config, "WSL Configuration", false},
  };
  const auto list = tv::setup::make_step_list();
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& step = list[i];
    EXPECT_EQ(step.id, expected[i].id);
    EXPECT_EQ(step.name, expected[i].name);
    EXPECT_EQ(step.requires_admin, expected[i].requires_admin);
    EXPECT_FALSE(step.description.empty());
    // Every operation is there: the runner calls them without asking.
    EXPECT_TRUE(step.needs_reboot && step.is_complete && step.run && step.verify);
    // Only a step that can leave nothing answering asks for a restart (the
    // WSL step's answer depends on the machine).
    if (step.id != SetupStepId::enable_wsl) {
      EXPECT_FALSE(step.needs_reboot());
    }
    // Looking a step up by its id finds that row, not the first one.
    EXPECT_EQ(tv::testing::step_of(expected[i].id).name, expected[i].name);
  }
}

struct CommandCase {
  const char* label;
  tv::platform::Command command;
  std::vector<std::string> args;
};

class WslCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(WslCommandLine, SpellsTheArgumentsWslExpects) {
  EXPECT_EQ(GetParam().command.program, "wsl.exe");
  EXPECT_EQ(GetParam().command.args, GetParam().args);
}

using tv::wsl::WslUser;

INSTANTIATE_TEST_SUITE_P(
    Builders, WslCommandLine,
    ::testing::Values(CommandCase{"own_options", tv::wsl::wsl_command({"--list", "--quiet"}), {"--list", "--quiet"}},
                      CommandCase{"in_distro",
                                  tv::wsl::in_distro("Ubuntu", {"echo", "ok"}),
                                  {"-d", "Ubuntu", "--exec", "echo", "ok"}},
                      CommandCase{"in_distro_no_argv", tv::wsl::in_distro("Ubuntu", {}), {"-d", "Ubuntu", "--exec"}},
                      // A distribution or an argument that looks like an option stays a value:
                      // the user option comes before "--exec" and everything after it is argv.
                      CommandCase{"option_like_values",
                                  tv::wsl::in_distro("-u", {"--", "-d"}, WslUser::root),
                                  {"-d", "-u", "-u", "root", "--exec", "--", "-d"}},
                      CommandCase{"bash_stdin", tv::wsl::bash_in("Debian"), {"-d", "Debian", "--exec", "bash"}},
                      CommandCase{"bash_stdin_root",
                                  tv::wsl::bash_in("Debian", WslUser::root),
                                  {"-d", "Debian", "-u", "root", "--exec", "bash"}},
                      CommandCase{"bash_command_root",
                                  tv::wsl::bash_command_in("Ubuntu", "rm -rf ~/x; echo done", WslUser::root),
                                  {"-d", "Ubuntu", "-u", "root", "--exec", "bash", "-c", "rm -rf ~/x; echo done"}},
                      CommandCase{"login_shell", tv::wsl::login_shell("Ubuntu-22.04"), {"-d", "Ubuntu-22.04"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
