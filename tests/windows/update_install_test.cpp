// The update's install on Windows: the running executable is renamed aside
// and the new one moved into its place; whatever fails, a runnable file keeps
// the original name. The updater's download and check end to end are in
// updater_test.cpp.
#include <gtest/gtest.h>

#include "desktop/shell/plugins/update_install.hpp"
#include "desktop/shell/plugins/update_swap.hpp"
#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace tv::shell::updater {
namespace {

using testing::Running;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(WindowsUpdateInstall, RenamesTheRunningExecutableAsideAndRemovesItAtTheNextStart) {
  TempDir dir;
  const auto target = dir / "tolvanger.exe";
  std::filesystem::copy_file(testing::child_program(), target);
  const std::string old_bytes = slurp(target);
  const std::string new_bytes = slurp(testing::child_program()) + "new release";
  Running running(target);

  ASSERT_TRUE(replace_file_atomically(target, new_bytes));
  EXPECT_EQ(slurp(target), new_bytes);
  EXPECT_EQ(slurp(replaced_path(target)), old_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "tolvanger.exe.new"));

  // The next start runs the new file and removes the old one, once that ended.
  running.end();
  remove_replaced_executable(target);
  EXPECT_FALSE(std::filesystem::exists(replaced_path(target)));
  EXPECT_EQ(slurp(target), new_bytes);
}

TEST(WindowsUpdateInstall, AFailureLeavesTheRunningExecutableUnderItsName) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& target)> block;
  };
  const Case cases[] = {
      // The file of an earlier update still set aside and in use.
      {"old file held", [](const std::filesystem::path& target) { spit(replaced_path(target), "earlier"); }},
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
    const std::string old_bytes = slurp(target);
    Running running(target);
    c.block(target);
    // Held open without sharing, so it cannot be removed.
    HANDLE held = ::CreateFileW(replaced_path(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(replace_file_atomically(target, "MZ new"));
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    EXPECT_EQ(slurp(target), old_bytes);
  }
}

TEST(WindowsUpdateInstall, AnUnknownExecutablePathIsRefused) { EXPECT_FALSE(replace_file_atomically({}, "MZ new")); }

}  // namespace
}  // namespace tv::shell::updater
