// Programs started inside the distribution through the stand-in wsl.exe,
// which reads the text after "--" with a shell as the real one does: each
// argument must arrive as written, and nothing in it may run.
#include <gtest/gtest.h>

#include "core/wsl/command.hpp"
#include "platform/process.hpp"
#include "support/shell_hostile.hpp"
#include "support/wsl_machine.hpp"

namespace tv::wsl {
namespace {

namespace fs = std::filesystem;
using testing::WslMachine;

class InDistroArguments : public ::testing::TestWithParam<WslUser> {
 protected:
  void SetUp() override {
    m.distributions({"Ubuntu"});
    (void)m.user_home("Ubuntu");
    cwd = m.root / "cwd";
    fs::create_directories(cwd);
  }
  // Standard output of `argv` run inside, with `cwd` as its folder.
  std::string run_inside(std::vector<std::string> argv) {
    auto cmd = in_distro("Ubuntu", std::move(argv), GetParam());
    cmd.cwd = cwd;
    auto out = platform::run(cmd);
    EXPECT_TRUE(out) << out.error().full();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->err;
    return out->out;
  }

  WslMachine m;
  fs::path cwd;
};

TEST_P(InDistroArguments, EachArgumentArrivesUnchangedAndNothingRuns) {
  for (const auto& arg : testing::shell_hostile_arguments()) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(run_inside({"printf", "[%s]", arg}), "[" + arg + "]");
  }
  // All of them at once, in one command line, each still one argument.
  std::vector<std::string> argv = {"printf", "[%s]"};
  std::string expected;
  for (const auto& arg : testing::shell_hostile_arguments()) {
    argv.push_back(arg);
    expected += "[" + arg + "]";
  }
  EXPECT_EQ(run_inside(argv), expected);
  EXPECT_TRUE(fs::is_empty(cwd));
}

INSTANTIATE_TEST_SUITE_P(Users, InDistroArguments, ::testing::Values(WslUser::default_user, WslUser::root),
                         [](const auto& info) { return info.param == WslUser::root ? "root" : "user"; });

// What the stand-in does with each form, as the real wsl.exe does: the text
// after "--" is read by the distribution's shell; "--exec" hands the words
// over as they are.
TEST(WslStandIn, ReadsTheTextAfterTheDoubleDashWithAShell) {
  WslMachine m;
  m.distributions({"Ubuntu"});
  (void)m.user_home("Ubuntu");
  const auto run = [](std::vector<std::string> args) {
    auto out = platform::run(platform::Command{"wsl.exe", std::move(args), {}, {}});
    EXPECT_TRUE(out) << out.error().full();
    return out ? out->out : std::string();
  };
  EXPECT_EQ(run({"-d", "Ubuntu", "--", "printf", "[%s]", "$((6*7))", "a b"}), "[42][a][b]");
  EXPECT_EQ(run({"-d", "Ubuntu", "printf", "[%s]", "'a b'"}), "[a b]");
  EXPECT_EQ(run({"-d", "Ubuntu", "--exec", "printf", "[%s]", "$((6*7))", "a b"}), "[$((6*7))][a b]");
  EXPECT_EQ(run({"-d", "Ubuntu", "-e", "printf", "[%s]", "'a b'"}), "['a b']");
}

}  // namespace
}  // namespace tv::wsl
