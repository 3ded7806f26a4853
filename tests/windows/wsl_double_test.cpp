// What wsl.exe prints, read back: the test double in the prefix's System32
// answers in UTF-16LE from a scenario, as the real program does, and the
// decoders of the WSL bridge read it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/app_config.hpp"
#include "core/inference/outputs.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/process.hpp"
#include "support/shell_hostile.hpp"
#include "windows/windows_test.hpp"

namespace {

using tv::platform::Command;
using tv::testing::read_text;
using tv::testing::TempDir;
using tv::testing::write_text;
using tv::wsl::WslDistro;

class WindowsWsl : public ::testing::Test {
 protected:
  tv::platform::Output wsl(std::vector<std::string> args) {
    auto r =
        tv::platform::run(Command{"wsl.exe", std::move(args), {{"TOLVANGER_WSL_ROOT", root_.path().string()}}, {}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : tv::platform::Output{-1, {}, {}};
  }
  TempDir root_;
};

TEST_F(WindowsWsl, TheDoubleIsTheSystem32Program) {
  wchar_t sys[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  EXPECT_EQ(tv::platform::find_program("wsl.exe"), std::filesystem::path(sys) / "wsl.exe");
}

TEST_F(WindowsWsl, ListsAreDecodedFromUtf16) {
  write_text(root_ / "distributions", "Ubuntu-22.04\nDebian\n");
  write_text(root_ / "default", "Debian\n");
  write_text(root_ / "distros" / "Ubuntu-22.04" / "state", "Stopped\n");
  const auto verbose = wsl({"--list", "--verbose"});
  EXPECT_EQ(verbose.exit_code, 0);
  ASSERT_GE(verbose.out.size(), 2u);
  EXPECT_EQ(verbose.out[1], '\0');  // UTF-16LE, as the real program prints
  EXPECT_EQ(tv::wsl::parse_wsl_list_verbose(tv::wsl::decode_wsl_output(verbose.out)),
            (std::vector<WslDistro>{{"Ubuntu-22.04", false, "Stopped"}, {"Debian", true, "Running"}}));
  const auto quiet = wsl({"--list", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(tv::wsl::decode_wsl_list_quiet(quiet.out), (std::vector<std::string>{"Ubuntu-22.04", "Debian"}));
  const auto version = wsl({"--version"});
  EXPECT_EQ(tv::wsl::wsl_output_lines(tv::wsl::decode_wsl_output(version.out)).front(), "WSL version: 2.1.5.0");
  EXPECT_EQ(read_text(root_ / "calls.jsonl"),
            "{\"argv\":[\"--list\",\"--verbose\"]}\n{\"argv\":[\"--list\",\"--quiet\"]}\n{\"argv\":[\"--version\"]}\n");
}

TEST_F(WindowsWsl, ExitCodesAndMessagesComeFromTheScenario) {
  auto none = wsl({"--list", "--quiet"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(tv::wsl::wsl_output_lines(tv::wsl::decode_wsl_output(none.out)),
            std::vector<std::string>{"Windows Subsystem for Linux has no installed distributions."});
  write_text(root_ / "exit" / "version", "5\n");
  EXPECT_EQ(wsl({"--version"}).exit_code, 5);
  write_text(root_ / "distributions", "Ubuntu\n");
  write_text(root_ / "exit" / "run", "3\n");
  write_text(root_ / "output" / "run", "inside \xc3\xa4\n");
  const auto inside = wsl({"-d", "Ubuntu", "--", "nvidia-smi"});
  EXPECT_EQ(inside.exit_code, 3);
  EXPECT_EQ(inside.out, "inside \xc3\xa4\n");  // a program inside prints its own bytes
}

// As the real program: the text after "--" goes to the shell as written,
// "--exec" hands over the arguments the C runtime parsed.
TEST_F(WindowsWsl, TheShellGetsTheCommandLineAndExecItsArguments) {
  write_text(root_ / "distributions", "Ubuntu\n");
  (void)wsl({"-d", "Ubuntu", "--", "printf", "%s", "a b", "$(x)"});
  (void)wsl({"-d", "Ubuntu", "-u", "root", "--exec", "printf", "%s", "a b", "$(x)"});
  std::istringstream log(read_text(root_ / "calls.jsonl"));
  std::string shell, exec;
  std::getline(log, shell);
  std::getline(log, exec);
  EXPECT_EQ(nlohmann::json::parse(shell)["shell"], "printf %s \"a b\" $(x)");
  EXPECT_FALSE(nlohmann::json::parse(shell).contains("exec"));
  EXPECT_EQ(nlohmann::json::parse(exec)["exec"], nlohmann::json::array({"printf", "%s", "a b", "$(x)"}));
  EXPECT_FALSE(nlohmann::json::parse(exec).contains("shell"));
}

// The status query against the double as the application runs it: with
// the scenario named in this process's environment, as a user's wsl.exe
// needs none.
class WindowsWslStatus : public WindowsWsl {
 protected:
  void SetUp() override { ::SetEnvironmentVariableW(L"TOLVANGER_WSL_ROOT", root_.path().c_str()); }
  void TearDown() override { ::SetEnvironmentVariableW(L"TOLVANGER_WSL_ROOT", nullptr); }
};

// What the double was last asked to run inside.
nlohmann::json last_run(const std::filesystem::path& root) {
  std::istringstream log(read_text(root / "calls.jsonl"));
  std::string line, last;
  while (std::getline(log, line))
    if (!line.empty()) last = line;
  return nlohmann::json::parse(last);
}

// Each argument, through the Windows build's process layer and its quoting
// for the C runtime, reaches the program inside as written, and no shell
// reads it: wsl.exe runs the program with --exec.
TEST_F(WindowsWslStatus, EachArgumentArrivesUnchangedAndNoShellReadsIt) {
  write_text(root_ / "distributions", "Ubuntu\n");
  for (const auto& arg : tv::testing::shell_hostile_arguments()) {
    SCOPED_TRACE(arg);
    for (auto user : {tv::wsl::WslUser::default_user, tv::wsl::WslUser::root}) {
      auto r = tv::platform::run(tv::wsl::in_distro("Ubuntu", {"printf", "%s", arg}, user));
      ASSERT_TRUE(r) << r.error().full();
      auto run = last_run(root_.path());
      EXPECT_EQ(run["exec"], nlohmann::json::array({"printf", "%s", arg}));
      EXPECT_FALSE(run.contains("shell"));
    }
  }
}

// The deletion of a gallery file whose name a shell would read: its script
// goes to bash as one argument, the name in it quoted for bash.
TEST_F(WindowsWslStatus, AnOutputsNameReachesBashAsOneArgument) {
  write_text(root_ / "distributions", "Ubuntu\n");
  auto config = tv::AppConfig::default_config();
  config.wsl_distro = "Ubuntu";
  config.outputs_dir = root_ / "outputs";
  for (const auto& arg : tv::testing::shell_hostile_arguments()) {
    const std::string name = arg + ".png";
    if (!tv::inference::check_output_name(name)) continue;
    SCOPED_TRACE(name);
    // Many of these names cannot be Windows file names: only ComfyUI's copy
    // inside the distribution is there to remove.
    ASSERT_TRUE(tv::inference::delete_output(config, name, "image"));
    auto run = last_run(root_.path());
    EXPECT_EQ(run["exec"], nlohmann::json::array(
                               {"bash", "-c", "rm -f ~/.tolvanger/ComfyUI/output/" + tv::text::shell_quote(name)}));
    EXPECT_FALSE(run.contains("shell"));
  }
}

// A byte-order mark before wsl.exe's own text is neither part of the first
// name listed nor of the version.
TEST_F(WindowsWslStatus, AByteOrderMarkIsDropped) {
  write_text(root_ / "distributions", "Ubuntu-22.04\n");
  write_text(root_ / "bom", "");
  const auto quiet = wsl({"--list", "--quiet"});
  ASSERT_GE(quiet.out.size(), 2u);
  EXPECT_EQ(quiet.out.substr(0, 2), "\xFF\xFE");  // the double does print one
  EXPECT_EQ(tv::wsl::decode_wsl_list_quiet(quiet.out), std::vector<std::string>{"Ubuntu-22.04"});
  const auto status = tv::wsl::check_wsl_status();
  EXPECT_EQ(status.version, "WSL version: 2.1.5.0");
  EXPECT_EQ(status.distros, (std::vector<WslDistro>{{"Ubuntu-22.04", true, "Running"}}));
}

// 64 MiB of version: the run is ended at the output's cap and the version
// counts as none; the reply stays small.
TEST_F(WindowsWslStatus, AVersionOf64MiBCountsAsNone) {
  write_text(root_ / "flood" / "version", std::to_string(64 << 20));
  const auto status = tv::wsl::check_wsl_status();
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_LT(status.to_json().dump().size(), 200u);
}

// A wsl.exe that never answers holds the query for its bound only: it is
// ended, and the query answers as for a wsl.exe that failed.
TEST_F(WindowsWslStatus, AHungWslExeIsEndedAtTheBound) {
  write_text(root_ / "hang" / "version", "");
  const auto status = tv::wsl::check_wsl_status(tv::timeouts::Limits{}.scaled(0.2));
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(tv::testing::released_soon(root_ / "hung-version"));
}

}  // namespace

namespace {

TEST(WindowsWslPath, AWindowsPathBecomesItsLinuxPathAsUtf8) {
  EXPECT_EQ(tv::wsl::to_wsl_path(std::filesystem::path(L"D:\\Users\\J\u00f6rg\\\u65e5\u672c\\models")),
            "/mnt/d/Users/J\xc3\xb6rg/\xe6\x97\xa5\xe6\x9c\xac/models");
}

}  // namespace
