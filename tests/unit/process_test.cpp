#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace {

using tv::platform::Command;
using tv::testing::eventually;
using tv::testing::read_text;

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

// A bounded run: a program that ends in time answers as usual; one that
// outlives its bound is ended, and so is a helper it started that holds the
// output pipe (a shell waiting on sleep), or the run would hang on the pipe.
TEST(Process, TimeOutEndsTheProgramAndTheHelpersHoldingItsPipes) {
  struct Case {
    const char* script;
    bool discard_output;
    bool ends_in_time;
  };
  for (const Case& c : {Case{"printf done", false, true}, Case{"sleep 1000; echo late", false, false},
                        Case{"sleep 1000 & wait", false, false}, Case{"sleep 1000 & exit 0", false, false},
                        Case{"sleep 1000; echo late", true, false}}) {
    SCOPED_TRACE(c.script);
    const auto before = std::chrono::steady_clock::now();
    auto r = tv::platform::run(sh(c.script), {.discard_output = c.discard_output,
                                              .timeout = std::chrono::milliseconds(c.ends_in_time ? 60'000 : 200)});
    if (c.ends_in_time) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->out, "done");
      // The bound does not hold a program that ends early for the whole bound.
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "/bin/sh did not end within 200 ms");
    }
  }
}

// What a program prints is kept up to a cap, both streams together: up to
// it the output is whole; one byte more, from the program or a helper that
// shares its pipes, ends all of them at once (the "after" mark is never
// made) and the run fails saying so.
TEST(Process, OutputPastTheCapEndsTheProgramAndFailsTheRun) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-cap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string after = (dir / "after").string();
  const std::size_t cap = tv::platform::kMaxWholeRead;
  const std::string big = std::to_string(64 << 20);
  const auto bytes = [](std::size_t n, const char* to = "") {
    return "head -c " + std::to_string(n) + " /dev/zero" + to + "; ";
  };
  struct Case {
    const char* name;
    std::string script;
    bool kept;
  };
  const Case cases[] = {
      {"the cap exactly, on both streams", bytes(cap / 2) + bytes(cap / 2, " >&2"), true},
      {"64 MiB on standard output", "head -c " + big + " /dev/zero; touch '" + after + "'", false},
      {"64 MiB on standard error", "head -c " + big + " /dev/zero >&2; touch '" + after + "'", false},
      {"one byte past it, on both streams", bytes(cap / 2 + 1) + bytes(cap / 2, " >&2"), false},
      {"64 MiB from a helper", "(head -c " + big + " /dev/zero; touch '" + after + "') & wait", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tv::platform::run(sh(c.script));
    if (c.kept) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->out.size() + r->err.size(), cap);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "/bin/sh printed more than 8 MiB, the most that is kept of a program's output");
    EXPECT_FALSE(std::filesystem::exists(after));
  }
  std::filesystem::remove_all(dir);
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
                                      [&](std::string_view l, bool e) {
                                        lines.push_back({std::string(l), e});
                                      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  std::vector<Line> out, err;
  for (auto& l : lines) (l.is_error ? err : out).push_back(l);
  EXPECT_EQ(out, (std::vector<Line>{{"a", false}, {"", false}, {"b", false}}));
  EXPECT_EQ(err, (std::vector<Line>{{"e1", true}, {"e2", true}}));
}

// A line past the bound comes cut at it, with the marker after it, and the
// rest of it is dropped: the next line comes whole, on either stream. A line
// at the bound comes whole.
TEST(Process, StreamedLongLinesAreCutAndTheNextLineComes) {
  const std::size_t bound = tv::platform::kMaxStreamedLine;
  const auto xs = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; "; };
  std::vector<Line> out, err;
  auto r = tv::platform::run_streamed(sh(xs(bound) + "echo; " + xs(std::size_t{64} << 20) + "echo; echo next; { " +
                                         xs(bound + 1) + "echo; echo after; } >&2"),
                                      "", [&](std::string_view l, bool e) {
                                        (e ? err : out).push_back({std::string(l), e});
                                      });
  ASSERT_TRUE(r) << r.error().message();
  const std::string whole(bound, 'x'), cut = whole + std::string(tv::platform::kCutLineMarker);
  EXPECT_EQ(out, (std::vector<Line>{{whole, false}, {cut, false}, {"next", false}}));
  EXPECT_EQ(err, (std::vector<Line>{{cut, true}, {"after", true}}));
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

TEST(Process, ConsoleRunWritesToTheInheritedStandardOutput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  auto r = tv::platform::run_console(sh("printf 'on the console'; exit 4"));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(seen, "on the console");
}

TEST(Process, DetachedChildRunsAndLeavesNoZombie) {
  auto dir = std::filesystem::temp_directory_path() / ("tv-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  ASSERT_TRUE(tv::platform::spawn_detached(sh("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                                              ".tmp' '" + pid_file.string() + "'")));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  const std::string pid = read_text(pid_file).substr(0, read_text(pid_file).find('\n'));
  // Once it has ended it is reaped: a zombie would keep /proc/PID (state Z).
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); }))
      << "/proc/" << pid << "/stat: " << read_text("/proc/" + pid + "/stat");
  std::filesystem::remove_all(dir);
}

// The shipped explorer.exe shows folders through xdg-open; for a file it
// shows the folder that holds it.
TEST(ExplorerStandIn, OpensTheFolderOrTheFilesFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("tv-explorer-" + std::to_string(::getpid()));
  const auto folder = dir / "a folder $(id)";
  std::filesystem::create_directories(folder);
  const auto file = folder / "-n model.gguf";
  std::ofstream(file) << "x";
  const auto record = dir / "opened";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    std::filesystem::path given, opened;
  };
  for (const auto& c : {Case{folder, folder}, Case{file, folder}}) {
    SCOPED_TRACE(c.given.string());
    std::filesystem::remove(record);
    auto r = tv::platform::run(
        Command{std::string(TV_BIN_DIR) + "/explorer.exe",
                {c.given.string()},
                {{"PATH", std::string(TV_TESTS_DIR) + "/doubles/opener:" + path}, {"TV_OPENER_FIFO", record.string()}},
                {}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(read_text(record), std::string("1\0", 2) + c.opened.string() + std::string("\0", 1));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A NUL would cut the string short for the system, so "-d Deb\0ian" would
// run in "Deb": such a program is not started at all, by any of the runners.
struct NulCase {
  std::string name;
  Command command;
  std::string error;
};
class ProcessNul : public ::testing::TestWithParam<NulCase> {};

TEST_P(ProcessNul, ProgramWithANulIsNotStarted) {
  auto marker = std::filesystem::temp_directory_path() / ("tolvanger-nul-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  Command c = GetParam().command;
  // The command would leave a mark if it ran, with the NUL or cut at it.
  c.env.emplace_back("TV_MARK", marker.string());
  auto ran = tv::platform::run(c);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), GetParam().error);
  auto streamed = tv::platform::run_streamed(c, "", [](std::string_view, bool) {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), GetParam().error);
  EXPECT_FALSE(tv::platform::spawn_detached(c));
  EXPECT_FALSE(tv::platform::run_console(c));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

using namespace std::string_literals;
const std::string kMark = "touch \"$TV_MARK\"";

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessNul,
    ::testing::Values(NulCase{"Argument", Command{"/bin/sh", {"-c", kMark + "\0; exit 1"s}, {}, {}},
                              "argument 2 holds a NUL character"},
                      NulCase{"ProgramName", Command{"/bin/sh\0-ignored"s, {"-c", kMark}, {}, {}},
                              "its name holds a NUL character"},
                      NulCase{"EnvironmentValue", Command{"/bin/sh", {"-c", kMark}, {{"TV_X", "a\0b"s}}, {}},
                              "the environment variable \"TV_X\" holds a NUL character"},
                      NulCase{"EnvironmentName", Command{"/bin/sh", {"-c", kMark}, {{"TV\0X"s, "a"}}, {}},
                              "the environment variable \"TV\\x00X\" holds a NUL character"},
                      NulCase{"Folder", Command{"/bin/sh", {"-c", kMark}, {}, std::filesystem::path("/tmp\0/x"s)},
                              "its working folder holds a NUL character"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
