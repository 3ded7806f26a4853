// The update's install on Windows: the running executable is renamed aside
// and the new one moved into its place; whatever fails, a runnable file keeps
// the original name. The updater's download and check end to end are in
// updater_test.cpp.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "desktop/shell/plugins/update_install.hpp"
#include "desktop/shell/plugins/update_swap.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace tv::shell::updater {
namespace {

using testing::read_text;
using testing::Running;
using testing::TempDir;
using testing::write_text;

TEST(WindowsUpdateInstall, RenamesTheRunningExecutableAsideAndRemovesItAtTheNextStart) {
  TempDir dir;
  const auto target = dir / "tolvanger.exe";
  std::filesystem::copy_file(testing::child_program(), target);
  const std::string old_bytes = read_text(target);
  const std::string new_bytes = read_text(testing::child_program()) + "new release";
  Running running(target);

  ASSERT_TRUE(replace_file_atomically(target, new_bytes));
  EXPECT_EQ(read_text(target), new_bytes);
  EXPECT_EQ(read_text(replaced_path(target)), old_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "tolvanger.exe.new"));

  // The next start runs the new file and removes the old one, once that ended.
  running.end();
  remove_replaced_executable(target);
  EXPECT_FALSE(std::filesystem::exists(replaced_path(target)));
  EXPECT_EQ(read_text(target), new_bytes);
}

TEST(WindowsUpdateInstall, AFailureLeavesTheRunningExecutableUnderItsName) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& target)> block;
  };
  const Case cases[] = {
      // The file of an earlier update still set aside and in use.
      {"old file held", [](const std::filesystem::path& target) { write_text(replaced_path(target), "earlier"); }},
      // Something that is no file where the new one is written.
      {"folder in the way of the new file",
       [](const std::filesystem::path& target) {
         auto p = target;
         p += ".new";
         std::filesystem::create_directories(p / "inside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "tolvanger.exe";
    std::filesystem::copy_file(testing::child_program(), target);
    const std::string old_bytes = read_text(target);
    Running running(target);
    c.block(target);
    // Held open without sharing, so it cannot be removed.
    HANDLE held = ::CreateFileW(replaced_path(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(replace_file_atomically(target, "MZ new"));
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    EXPECT_EQ(read_text(target), old_bytes);
  }
}

// The test program that installs a release over its own running file and
// stops where it is told (tests/doubles/windows/install.cpp).
std::filesystem::path install_program() { return *platform::executable_dir() / "tv-install.exe"; }

// What a folder holds, file by file: which of the known contents each has.
using Listing = std::map<std::string, std::string>;
Listing listing(const std::filesystem::path& dir, const std::map<std::string, std::string>& known) {
  Listing out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = read_text(entry.path());
    std::string what = "unknown bytes";
    for (const auto& [name, content] : known)
      if (!bytes.empty() && bytes.size() < content.size() && content.starts_with(bytes)) what = "part of the " + name;
    for (const auto& [name, content] : known)
      if (bytes == content) what = name;
    out[platform::path_to_utf8(entry.path().filename())] = what;
  }
  return out;
}

std::string shown(const Listing& files) {
  std::string out;
  for (const auto& [name, what] : files) out += (out.empty() ? "" : ", ") + name + " (" + what + ")";
  return out;
}

// The exit code of `exe` with `args`, or -1 when it did not start.
int run(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  platform::Command command{.program = platform::path_to_utf8(exe), .args = args};
  auto done = platform::run(command);
  if (!done) return -1;
  if (done->exit_code != 0) std::cerr << done->err;
  return done->exit_code;
}

// An install killed at any of its points leaves a runnable executable under
// the target's name (the old or the new one), and what it left does not stop
// the next start from cleaning up or the next update from installing.
TEST(WindowsUpdateInstall, KilledAtAnyPointItLeavesARunnableExecutable) {
  struct Case {
    const char* point;
    Listing left;
  };
  const Case cases[] = {
      {"writing",
       {{"tolvanger.exe", "old program"},
        {"tolvanger.exe.new", "part of the release"},
        {"tolvanger.exe.old", "earlier update"}}},
      {"staged",
       {{"tolvanger.exe", "old program"}, {"tolvanger.exe.new", "release"}, {"tolvanger.exe.old", "earlier update"}}},
      {"old_removed", {{"tolvanger.exe", "old program"}, {"tolvanger.exe.new", "release"}}},
      {"in_place", {{"tolvanger.exe", "release"}, {"tolvanger.exe.old", "old program"}}},
  };
  // The running program installs; the releases are another program, which
  // also runs (and ends at once) when started without arguments.
  TempDir source;
  const auto release = source / "release.exe";
  const std::string release_bytes = read_text(testing::child_program()) + "tolvanger 9.9.9\n";
  const std::string next_bytes = read_text(testing::child_program()) + "tolvanger 9.9.10\n";
  write_text(release, release_bytes);
  const std::map<std::string, std::string> known = {{"old program", read_text(install_program())},
                                                    {"release", release_bytes},
                                                    {"next release", next_bytes},
                                                    {"earlier update", "earlier update"}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    TempDir dir;
    const auto target = dir / "tolvanger.exe";
    std::filesystem::copy_file(install_program(), target);
    write_text(replaced_path(target), "earlier update");
    const auto marker = source / (std::string(c.point) + ".reached");

    // The running program installs over itself and is killed at the point.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION child{};
    std::wstring line = L"\"" + target.native() + L"\" \"" + release.native() + L"\" " + platform::win::widen(c.point) +
                        L" \"" + marker.native() + L"\"";
    ASSERT_TRUE(::CreateProcessW(target.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &child));
    const bool reached = testing::wait_until(
        [&] { return std::filesystem::exists(marker) || ::WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0; });
    ::TerminateProcess(child.hProcess, 9);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
    ASSERT_TRUE(reached && std::filesystem::exists(marker)) << "the install did not reach " << c.point;

    const Listing left = listing(dir.path(), known);
    std::cout << "killed at " << c.point << ": " << shown(left) << "\n";
    EXPECT_EQ(left, c.left) << shown(left);
    EXPECT_EQ(run(target, {}), 0) << "tolvanger.exe does not run";

    // The next start, then the next update, from what was left.
    remove_replaced_executable(target);
    auto next = replace_file_atomically(target, next_bytes);
    ASSERT_TRUE(next) << next.error().message();
    remove_replaced_executable(target);
    EXPECT_EQ(listing(dir.path(), known), (Listing{{"tolvanger.exe", "next release"}}));
  }
}

// A read-only executable is replaced, and the file it leaves is removed at
// the next start, so that every later update finds the way free.
TEST(WindowsUpdateInstall, AReadOnlyExecutableIsUpdatedAgainAndAgain) {
  TempDir dir;
  const auto target = dir / "tolvanger.exe";
  std::filesystem::copy_file(testing::child_program(), target);
  const std::string program = read_text(target);
  for (const std::string release : {"first", "second", "third"}) {
    SCOPED_TRACE(release);
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string bytes = program + release;
    {
      Running running(target);
      auto installed = replace_file_atomically(target, bytes);
      ASSERT_TRUE(installed) << installed.error().message();
    }
    EXPECT_EQ(read_text(target), bytes);
    remove_replaced_executable(target);
    EXPECT_FALSE(std::filesystem::exists(replaced_path(target)));
  }
}

TEST(WindowsUpdateInstall, AnUnknownExecutablePathIsRefused) { EXPECT_FALSE(replace_file_atomically({}, "MZ new")); }

}  // namespace
}  // namespace tv::shell::updater
