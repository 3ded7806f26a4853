#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

using tv::platform::Command;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto r = tv::platform::run(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 7);
}

TEST(Process, LargeInputAndOutputDoNotBlockEachOther) {
  // cat echoes while we are still writing: a runner that wrote all input
  // before reading would fill both pipes and hang.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 100) input[i] = '\n';
  auto r = tv::platform::run(sh("cat; cat /dev/null >&2"), {.input = input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, StartFailureIsTheSystemError) {
  auto r = tv::platform::run(Command{"tolvanger-no-such-program", {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Process, SignalReportsOneHundredTwentyEightPlusSignal) {
  auto r = tv::platform::run(sh("kill -TERM $$"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 128 + 15);
}

TEST(Process, EnvironmentAndFolderReachTheChild) {
  auto dir = std::filesystem::temp_directory_path();
  Command c = sh("printf '%s|' \"$TV_PROBE\"; pwd");
  c.env = {{"TV_PROBE", "v a'l"}};
  c.cwd = dir;
  auto r = tv::platform::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "v a'l|" + std::filesystem::canonical(dir).string() + "\n");
}

struct Line {
  std::string text;
  bool is_error;
  bool operator==(const Line&) const = default;
};

TEST(Process, StreamedLinesFollowTheLineRules) {
  std::vector<Line> lines;
  auto r = tv::platform::run_streamed(sh("printf 'a\\r\\n\\r\\nb'; printf 'e1\\ne2\\n' >&2; exit 3"), "",
                                      [&](std::string_view l, bool e) { lines.push_back({std::string(l), e}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  std::vector<Line> out, err;
  for (auto& l : lines) (l.is_error ? err : out).push_back(l);
  EXPECT_EQ(out, (std::vector<Line>{{"a", false}, {"", false}, {"b", false}}));
  EXPECT_EQ(err, (std::vector<Line>{{"e1", true}, {"e2", true}}));
}

TEST(Process, StreamedScriptComesOnStandardInput) {
  std::string script;
  for (int i = 0; i < 2000; ++i) script += "echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2\n";
  int out = 0, err = 0;
  auto r = tv::platform::run_streamed(Command{"/bin/sh", {}, {}, {}}, script,
                                      [&](std::string_view, bool e) { ++(e ? err : out); });
  ASSERT_TRUE(r);
  EXPECT_EQ(out, 2000);
  EXPECT_EQ(err, 2000);
  EXPECT_FALSE(r->input_error);
}

TEST(Process, InputToAChildThatStopsReadingIsReported) {
  std::string big(4 << 20, 'y');
  auto r = tv::platform::run_streamed(sh("exit 0"), big, [](std::string_view, bool) {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->input_error.has_value());
}

TEST(Process, FindProgramPrefersPathThenTheExecutablesFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("tv-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tool = dir / "tv-probe-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
  EXPECT_EQ(tv::platform::find_program("tv-probe-tool"), tool);
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(tv::platform::find_program("tv-probe-tool"));
  // Beside the test binary: the build's bin folder, where the tools land.
  EXPECT_EQ(tv::platform::find_program("tolvanger-invoke"), std::filesystem::path(TV_BIN_DIR) / "tolvanger-invoke");
  setenv("PATH", old.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
