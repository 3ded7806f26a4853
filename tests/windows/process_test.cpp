// The process layer against programs of our own under Wine.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace {

using tv::platform::Command;
using tv::testing::child_program;
using tv::testing::read_text;
using tv::testing::released;
using tv::testing::released_soon;
using tv::testing::TempDir;

Command child(std::vector<std::string> args) { return Command{child_program().string(), std::move(args), {}, {}}; }

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(WindowsProcess, CapturesBothStreamsAndTheExitCode) {
  auto r = tv::platform::run(child({"--out", "out", "--err", "err", "--exit", "7"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 7);
}

TEST(WindowsProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far beyond a pipe's buffer on each stream: a reader that drained one
  // stream to its end before the other would hang.
  auto r = tv::platform::run(child({"--err-bytes", "3000000", "--out-bytes", "3000000", "--err-bytes", "10"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3000010u);
  EXPECT_EQ(r->out.substr(0, 12), "012345678901");
}

TEST(WindowsProcess, InputIsWrittenWhileTheOutputIsRead) {
  std::string input(2 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  auto r = tv::platform::run(child({"--cat"}), {.input = input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(WindowsProcess, WithoutInputTheChildReadsNothing) {
  auto r = tv::platform::run(child({"--cat", "--out", "end"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "end");
}

class WindowsExitCode : public ::testing::TestWithParam<int> {};

TEST_P(WindowsExitCode, IsReportedWhole) {
  auto r = tv::platform::run(child({"--exit", std::to_string(GetParam())}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Codes, WindowsExitCode, ::testing::Values(0, 1, 255, 256, 70000));

TEST(WindowsProcess, AMissingProgramIsTheSystemsError) {
  auto r = tv::platform::run(Command{"tv-no-such-program", {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("(os error 2)")) << r.error().message();
  auto by_path = tv::platform::run(Command{"C:\\no\\such\\program.exe", {}, {}, {}});
  ASSERT_FALSE(by_path);
  EXPECT_NE(by_path.error().message().find("(os error"), std::string::npos);
}

struct NulCase {
  Command cmd;
  std::string error;
};

class WindowsNul : public ::testing::TestWithParam<NulCase> {};

TEST_P(WindowsNul, IsRefusedBeforeAnythingStarts) {
  auto r = tv::platform::run(GetParam().cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WindowsNul,
    ::testing::Values(NulCase{Command{std::string("tv-child\0x", 10), {}, {}, {}}, "its name holds a NUL character"},
                      NulCase{Command{"tv-child", {"ok", std::string("Deb\0ian", 7)}, {}, {}},
                              "argument 2 holds a NUL character"},
                      NulCase{Command{"tv-child", {}, {{"TV_X", std::string("a\0b", 3)}}, {}},
                              "the environment variable \"TV_X\" holds a NUL character"},
                      NulCase{Command{"tv-child", {}, {}, std::filesystem::path(std::wstring(L"C:\\a\0b", 6))},
                              "its working folder holds a NUL character"}));

TEST(WindowsProcess, EnvironmentAndFolderReachTheChild) {
  TempDir dir;
  Command c = child({"--env", "TV_PROBE", "--out", "|", "--env", "tv_probe_case", "--out", "|", "--env", "SystemRoot",
                     "--out", "|", "--cwd"});
  // Names are the same whatever their case, as Windows has them.
  c.env = {{"TV_PROBE", "v a'l \"grün\""}, {"TV_PROBE_CASE", "first"}, {"tv_probe_CASE", "second"}};
  c.cwd = dir.path();
  auto r = tv::platform::run(c);
  ASSERT_TRUE(r) << r.error().message();
  const std::string root = tv::platform::win::narrow(_wgetenv(L"SystemRoot"));
  EXPECT_EQ(r->out, "v a'l \"grün\"|second|" + root + "|" + dir.path().string());
}

// The prefix has a display of its own (a virtual one), so a console window
// would be made; the console run shows that it would be seen.
TEST(WindowsProcess, ChildrenRunWithoutAConsoleWindowUnlessAConsoleIsAskedFor) {
  TempDir dir;
  const auto run_file = dir / "run", detached_file = dir / "detached", console_file = dir / "console";
  auto r = tv::platform::run(child({"--console-window", run_file.string()}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(tv::platform::spawn_detached(child({"--console-window", detached_file.string()})));
  auto c = tv::platform::run_console(child({"--console-window", console_file.string()}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(read_text(run_file), "none");
  EXPECT_TRUE(eventually([&] { return read_text(detached_file) == "none"; }));
  // Run by CTest this program has no console, as the window program has
  // none: the console run gets a window of its own.
  if (::GetConsoleCP() == 0) {
    EXPECT_EQ(read_text(console_file), "window");
  }
}

struct Line {
  std::string text;
  bool is_error;
  bool operator==(const Line&) const = default;
};

TEST(WindowsProcess, StreamedLinesFollowTheLineRules) {
  std::vector<Line> out, err;
  auto r = tv::platform::run_streamed(child({"--out", "a\r\n\r\nb", "--err", "e1\ne2\n", "--exit", "3"}), "",
                                      [&](std::string_view l, bool e) {
                                        (e ? err : out).push_back({std::string(l), e});
                                      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(out, (std::vector<Line>{{"a", false}, {"", false}, {"b", false}}));
  EXPECT_EQ(err, (std::vector<Line>{{"e1", true}, {"e2", true}}));
  EXPECT_FALSE(r->input_error);
}

// A line past the bound comes cut at it, with the marker after it, and the
// rest of it is dropped: the next line comes whole, on either stream. A line
// at the bound comes whole.
TEST(WindowsProcess, StreamedLongLinesAreCutAndTheNextLineComes) {
  const std::size_t bound = tv::platform::kMaxStreamedLine;
  std::vector<Line> out, err;
  auto r = tv::platform::run_streamed(
      child({"--out-bytes", std::to_string(bound), "--out", "\n", "--out-bytes", std::to_string(8 << 20), "--out",
             "\nnext\n", "--err-bytes", std::to_string(bound + 1), "--err", "\nafter\n"}),
      "", [&](std::string_view l, bool e) {
        (e ? err : out).push_back({std::string(l), e});
      });
  ASSERT_TRUE(r) << r.error().message();
  std::string whole;
  while (whole.size() < bound) whole += "0123456789";
  whole.resize(bound);
  const std::string cut = whole + std::string(tv::platform::kCutLineMarker);
  EXPECT_EQ(out, (std::vector<Line>{{whole, false}, {cut, false}, {"next", false}}));
  EXPECT_EQ(err, (std::vector<Line>{{cut, true}, {"after", true}}));
}

TEST(WindowsProcess, StreamedInputReachesTheChild) {
  std::string script;
  for (int i = 0; i < 20000; ++i) script += "line " + std::to_string(i) + "\n";
  int lines = 0;
  auto r = tv::platform::run_streamed(child({"--cat"}), script, [&](std::string_view, bool) { ++lines; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines, 20000);
  EXPECT_FALSE(r->input_error);
}

TEST(WindowsProcess, InputToAChildThatStopsReadingIsReported) {
  auto r = tv::platform::run_streamed(child({"--exit", "0"}), std::string(4 << 20, 'y'), [](std::string_view, bool) {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->input_error.has_value());
}

TEST(WindowsProcess, AHandlerThatThrowsReachesTheCaller) {
  // The output is read on threads of its own; what the handler throws must
  // come out of the call, not end the program.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line\n";
  EXPECT_THROW((void)tv::platform::run_streamed(child({"--cat"}), lines,
                                                [](std::string_view, bool) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

TEST(WindowsProcess, ConsoleRunReportsTheExitCode) {
  auto r = tv::platform::run_console(child({"--exit", "4"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 4);
}

TEST(WindowsProcess, DetachedChildRunsOnItsOwn) {
  TempDir dir;
  Command c = child({});
  c.env = {{"TV_CHILD_MARKER", (dir / "started").string()}};
  ASSERT_TRUE(tv::platform::spawn_detached(c));
  EXPECT_TRUE(eventually([&] { return read_text(dir / "started") == "1"; }));
}

TEST(WindowsProcess, ExecReplaceStartsTheProgramAfreshWithoutArguments) {
  TempDir dir;
  Command c = child({"--exec", child_program().string()});
  c.env = {{"TV_CHILD_MARKER", (dir / "fresh").string()}};
  auto r = tv::platform::run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // The fresh start saw only its own name (and the environment).
  EXPECT_TRUE(eventually([&] { return read_text(dir / "fresh") == "1"; }));
}

TEST(WindowsProcess, WindowsToolsComeFromTheirFixedFolders) {
  wchar_t sys[MAX_PATH], win[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  ASSERT_GT(::GetSystemWindowsDirectoryW(win, MAX_PATH), 0u);
  const std::filesystem::path system32(sys), windows(win);
  for (const char* name : {"wsl.exe", "WSL.EXE", "reg", "where", "shutdown.exe"}) {
    std::string base = name;
    for (char& ch : base) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!base.ends_with(".exe")) base += ".exe";
    EXPECT_EQ(tv::platform::find_program(name), system32 / base) << name;
  }
  EXPECT_EQ(tv::platform::find_program("powershell.exe"), system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  EXPECT_EQ(tv::platform::find_program("explorer.exe"), windows / "explorer.exe");
}

TEST(WindowsProcess, OtherProgramsComeFromPathAloneNeverTheCurrentFolder) {
  TempDir on_path, current;
  std::filesystem::copy_file(child_program(), on_path / "tv-probe.exe");
  std::filesystem::copy_file(child_program(), current / "tv-planted.exe");
  const std::wstring old_path = _wgetenv(L"PATH");
  const auto old_cwd = std::filesystem::current_path();
  ::SetEnvironmentVariableW(L"PATH", (on_path.path().native() + L";" + old_path).c_str());
  std::filesystem::current_path(current.path());
  EXPECT_EQ(tv::platform::find_program("tv-probe"), on_path / "tv-probe.exe");
  EXPECT_EQ(tv::platform::find_program("tv-probe.exe"), on_path / "tv-probe.exe");
  EXPECT_FALSE(tv::platform::find_program("tv-planted"));
  EXPECT_FALSE(tv::platform::run(Command{"tv-planted", {}, {}, {}}));
  std::filesystem::current_path(old_cwd);
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

// A bounded run: a program that ends in time answers as usual; one that
// outlives its bound is ended, whether it wrote output first, writes
// nowhere, or leaves its input unread while the run still writes it. The
// bound leaves a program under Wine time to start and reach its wait.
TEST(WindowsProcess, TimeOutEndsTheProgramAndFailsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    tv::platform::RunOptions options;
    bool ends;  // in time, answering as usual; else ended at the bound
  };
  const std::string unread(4 << 20, 'y');
  const auto bound = std::chrono::milliseconds(2000);
  const Case cases[] = {
      {"ends in time", {"--out", "done", "--exit", "3"}, {.timeout = std::chrono::milliseconds(60'000)}, true},
      {"output, then no end", {"--out", "started", "--hang"}, {.timeout = bound}, false},
      {"no output, discarded", {"--hang"}, {.discard_output = true, .timeout = bound}, false},
      {"input left unread", {"--hang"}, {.input = unread, .timeout = bound}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--hold", (dir / "held").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Command cmd = child(args);
    auto r = tv::platform::run(cmd, c.options);
    if (c.ends) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->out, "done");
      EXPECT_EQ(r->exit_code, 3);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), cmd.program + " did not end within 2000 ms");
    }
    EXPECT_TRUE(released(dir / "held"));
  }
}

// A helper that the program started holds the output pipes after the
// program itself has ended: the time-out ends the helper too, the program's
// whole tree, where ending the program alone left the run waiting for ever.
TEST(WindowsProcess, TimeOutEndsAHelperThatHoldsThePipes) {
  TempDir dir;
  const Command cmd = child({"--spawn", "--hold", (dir / "helper").string(), "--hang"});
  auto r = tv::platform::run(cmd, {.timeout = std::chrono::milliseconds(5000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), cmd.program + " did not end within 5000 ms");
  EXPECT_TRUE(released_soon(dir / "helper"));
}

// What a program prints is kept up to a cap, both streams together; past it
// the program's tree is ended at once (a helper printing on after the
// program ended too) and the run fails saying so.
TEST(WindowsProcess, OutputPastTheCapEndsTheTreeAndFailsTheRun) {
  const std::string cap = std::to_string(tv::platform::kMaxWholeRead);
  const std::string half = std::to_string(tv::platform::kMaxWholeRead / 2);
  const std::string big = std::to_string(64 << 20);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // HELD: a file held open until the program that prints ends
    bool kept;
  };
  const Case cases[] = {
      {"the cap exactly, on both streams", {"--hold", "HELD", "--out-bytes", half, "--err-bytes", half}, true},
      {"64 MiB", {"--hold", "HELD", "--out-bytes", big, "--hang"}, false},
      {"past it on both streams", {"--hold", "HELD", "--err-bytes", half, "--out-bytes", cap, "--hang"}, false},
      {"64 MiB from a helper", {"--spawn", "--hold", "HELD", "--out-bytes", big, "--hang"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("HELD"), (dir / "held").string());
    const Command cmd = child(args);
    auto r = tv::platform::run(cmd);
    if (c.kept) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->out.size() + r->err.size(), tv::platform::kMaxWholeRead);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                cmd.program + " printed more than 8 MiB, the most that is kept of a program's output");
    }
    EXPECT_TRUE(released_soon(dir / "held"));
  }
}

// The application's end (here a child playing the application, ended from
// outside as a crash would end it) ends what is left of the programs it ran:
// a helper that a finished run left behind, which runs on until then. It
// does not end a program started to outlive it, nor one started detached.
TEST(WindowsProcess, TheApplicationsEndEndsItsProgramsButNotThoseThatOutliveIt) {
  TempDir dir;
  const auto stop = (dir / "stop").string();
  const auto helper = [&](const char* name) {
    return std::vector<std::string>{"--spawn-quiet", "--hold", (dir / name).string(), "--until", stop};
  };
  std::vector<std::string> app_args;
  for (const auto& [how, name] :
       {std::pair{"--run", "left"}, std::pair{"--run-outliving", "outliving"}, std::pair{"--detach", "detached"}}) {
    const auto h = helper(name);
    app_args.insert(app_args.end(), {how, std::to_string(h.size())});
    app_args.insert(app_args.end(), h.begin(), h.end());
  }
  app_args.insert(app_args.end(), {"--hold", (dir / "app").string(), "--hang"});
  std::vector<std::string> argv = {child_program().string()};
  argv.insert(argv.end(), app_args.begin(), app_args.end());
  std::wstring line = tv::platform::win::widen(tv::platform::win::command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION app{};
  // Started by hand: a run of ours would put the application into a tree of
  // the test's.
  ASSERT_TRUE(::CreateProcessW(child_program().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &app));
  tv::platform::win::Handle process(app.hProcess), thread(app.hThread);
  // However the test ends, nothing it started is left waiting.
  struct LetGo {
    HANDLE app;
    std::filesystem::path stop;
    ~LetGo() {
      ::TerminateProcess(app, 1);
      tv::testing::write_text(stop, "");
    }
  } let_go{process.get(), dir / "stop"};
  const auto held = [&](const char* name) {
    return std::filesystem::exists(dir / name) && !static_cast<bool>(released(dir / name));
  };
  ASSERT_TRUE(eventually([&] { return held("app") && held("left") && held("outliving") && held("detached"); }));

  ::TerminateProcess(process.get(), 1);
  EXPECT_TRUE(released_soon(dir / "left"));
  EXPECT_TRUE(held("outliving"));
  EXPECT_TRUE(held("detached"));
  tv::testing::write_text(dir / "stop", "");
  EXPECT_TRUE(eventually([&] { return !held("outliving") && !held("detached"); }));
}

TEST(WindowsProcess, CheckExecutableTellsProgramsFromOtherFiles) {
  TempDir dir;
  tv::testing::write_text(dir / "notes.txt", "not a program");
  EXPECT_TRUE(tv::platform::check_executable(child_program()));
  EXPECT_FALSE(tv::platform::check_executable(dir / "notes.txt"));
  EXPECT_FALSE(tv::platform::check_executable(dir / "missing.exe"));
}

TEST(WindowsProcess, OnlyLinksReachTheSystemsOpener) {
  for (const char* what : {"C:\\Windows\\notepad.exe", "notepad", "file:///C:/Windows/notepad.exe",
                           "\\\\server\\share\\x.exe", "javascript:alert(1)"}) {
    auto r = tv::platform::open_url(what);
    EXPECT_FALSE(r) << what;
  }
  // The opener's rule is the shell's: a scheme in any case, an address after it.
  for (const char* link : {"https://x.org", "HTTPS://X.org", "Mailto:help@tolvanger.app", "TEL:12"})
    EXPECT_TRUE(tv::platform::link_in_scope(link)) << link;
  for (const char* link : {"https://", "FILE:///C:/x.exe", "https://x.org/\nb"})
    EXPECT_FALSE(tv::platform::link_in_scope(link)) << link;
}

}  // namespace
