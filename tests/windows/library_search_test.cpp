// The system libraries that are not known to Windows (bcrypt, crypt32,
// mswsock), planted beside a copy of a program of ours as one finds them in
// a Downloads folder: a program that searches as usual takes the planted
// copy, ours takes System32's. Wine prefers its own libraries to any it
// finds; these tests run with it told to prefer what it finds
// (TV_WINE_DLL_OVERRIDES, tests/windows/CMakeLists.txt), as Windows does, so
// its search is the one Windows makes (the program's folder first).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "windows/windows_test.hpp"

namespace tv {
namespace {

namespace fs = std::filesystem;
using platform::path_to_utf8;
using testing::TempDir;

// What the planted library ends a process with (tests/doubles/windows/planted.c).
constexpr int kPlantedExitCode = 97;

// `program` copied into a fresh folder beside the planted library under each
// system library's name.
class PlantedFolder {
 public:
  explicit PlantedFolder(const fs::path& program) : copy_(dir_ / program.filename()) {
    fs::copy_file(program, copy_);
    for (const char* name : {"bcrypt.dll", "crypt32.dll", "mswsock.dll"})
      fs::copy_file(*platform::executable_dir() / "tv-planted.dll", dir_ / name);
  }
  [[nodiscard]] Result<platform::Output> run(std::vector<std::string> args) const {
    return platform::run(platform::Command{path_to_utf8(copy_), std::move(args), {}, dir_.path()});
  }

 private:
  TempDir dir_;
  fs::path copy_;
};

TEST(WindowsLibrarySearch, APlantedCopyIsTakenByTheUsualSearch) {
  // Shows that the planted copies would be loaded: otherwise the test below proves nothing.
  const PlantedFolder folder(testing::child_program());
  auto r = folder.run({"--load", "bcrypt.dll"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, kPlantedExitCode) << r->out << r->err;
}

TEST(WindowsLibrarySearch, TheCommandToolTakesTheSystemLibrariesFromSystem32) {
  // Saving the configuration draws the temporary file's random name from bcrypt.
  const PlantedFolder folder(*platform::executable_dir() / "tolvanger-invoke.exe");
  const nlohmann::json config = {{"models_dir", "C:\\models"},  {"outputs_dir", "C:\\outputs"},
                                 {"wsl_distro", "Ubuntu"},      {"orchestrator_port", 9470},
                                 {"llm_server_port", 9471},     {"comfyui_port", 9472},
                                 {"first_run_complete", false}, {"hf_token", nullptr}};
  auto r = folder.run({"save_config", nlohmann::json{{"config", config}}.dump()});
  std::error_code ec;
  fs::remove_all(platform::app_data_dir(), ec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_EQ(r->out.substr(0, 4), "null");
}

}  // namespace
}  // namespace tv
