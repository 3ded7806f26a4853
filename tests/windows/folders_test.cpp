// Where the application keeps its files on Windows.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/toolkit_folders.hpp"
#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace {

std::filesystem::path env_path(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? std::filesystem::path(v) : std::filesystem::path();
}

TEST(WindowsFolders, ApplicationDataIsInTheRoamingFolder) {
  ASSERT_FALSE(env_path(L"APPDATA").empty());
  EXPECT_EQ(tv::platform::app_data_dir(), env_path(L"APPDATA") / "tolvanger");
  EXPECT_EQ(tv::platform::web_data_dir("com.tolvanger.app"), env_path(L"LOCALAPPDATA") / "com.tolvanger.app");
}

TEST(WindowsFolders, HomeIsTheUsersProfileFolder) {
  // Not the Unix HOME that Wine hands on, which names no Windows folder.
  ASSERT_FALSE(env_path(L"USERPROFILE").empty());
  EXPECT_EQ(tv::platform::home_dir(), env_path(L"USERPROFILE"));
}

TEST(WindowsFolders, DataFolderIsAtTheRootOfTheExecutablesDrive) {
  auto exe = tv::platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "tolvanger_windows_tests.exe");
  EXPECT_TRUE(std::filesystem::exists(*exe));
  EXPECT_EQ(tv::platform::executable_dir(), exe->parent_path());
  // The build folder is on Wine's drive Z:.
  ASSERT_EQ(exe->native().substr(0, 2), L"Z:");
  EXPECT_EQ(tv::platform::data_dir().native(), L"Z:\\tolvanger");
}

TEST(WindowsFolders, CudaToolkitsAreListedFromTheirProgramFilesFolder) {
  const std::filesystem::path cuda = L"C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA";
  std::filesystem::remove_all(cuda);
  EXPECT_FALSE(tv::platform::cuda_toolkit_entries());
  std::filesystem::create_directories(cuda / "v12.4");
  std::filesystem::create_directories(cuda / "v11.8");
  tv::testing::write_text(cuda / "notes.txt", "");
  auto entries = tv::platform::cuda_toolkit_entries();
  std::filesystem::remove_all(cuda.parent_path());
  ASSERT_TRUE(entries);
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, (std::vector<std::string>{"notes.txt", "v11.8", "v12.4"}));
}

TEST(WindowsFolders, PrivateFoldersAreMadeWithTheirParents) {
  tv::testing::TempDir dir;
  const auto deep = dir / "a" / "b" / "tolvanger";
  ASSERT_TRUE(tv::platform::create_private_dir(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(tv::platform::create_private_dir(deep));  // again: nothing to do
  tv::testing::write_text(dir / "file", "x");
  EXPECT_FALSE(tv::platform::create_private_dir(dir / "file"));
}

}  // namespace
