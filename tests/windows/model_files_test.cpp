// Model files as a Windows user has them: on another drive than the models
// folder, under names beyond the code page: the import's file-name rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/models/import_scan.hpp"
#include "core/models/layout.hpp"
#include "platform/paths.hpp"
#include "windows/windows_test.hpp"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// The names directly in `dir`, as UTF-8 text.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(path_to_utf8(e.path().filename()));
  return out;
}

class WindowsModelImport : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir own{other_drive()};
  const fs::path models = dir / path_from_utf8("Modèles");
};

TEST_F(WindowsModelImport, TakesTheFileNameAsWindowsCutsThePath) {
  spit(own / path_from_utf8("mödel.gguf"), "GGUF");
  fs::create_directories(own / "sub");
  const std::string folder = path_to_utf8(own.path());
  std::string forward = folder;
  std::ranges::replace(forward, '\\', '/');
  for (const std::string& source : {folder + "\\mödel.gguf", forward + "/mödel.gguf", folder + "/sub\\..\\mödel.gguf",
                                    folder + "\\.\\mödel.gguf"}) {
    SCOPED_TRACE(source);
    auto r = models::import_model(models, source, models::ModelType::llm);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->hf_filename, "mödel.gguf");
    EXPECT_EQ(r->name, "mödel");
    EXPECT_EQ(r->local_path, path_to_utf8(models / "llm" / path_from_utf8("mödel.gguf")));
    EXPECT_EQ(slurp(models / "llm" / path_from_utf8("mödel.gguf")), "GGUF");
  }
  EXPECT_EQ(names_in(models / "llm"), std::set<std::string>{"mödel.gguf"});
}

TEST_F(WindowsModelImport, DriveRootsAndParentFoldersAreNoFileNames) {
  fs::create_directories(own / path_from_utf8("sub ü"));
  const std::string folder = path_to_utf8(own.path());
  for (const std::string& source :
       std::vector<std::string>{"C:\\", "E:\\", "E:/", "C:", folder + "\\..", folder + "\\sub ü\\..\\.."}) {
    SCOPED_TRACE(source);
    auto r = models::import_model(models, source, models::ModelType::llm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid filename");
  }
  EXPECT_FALSE(fs::exists(models / "tolvanger.db")) << "nothing registered";
}

}  // namespace
}  // namespace tv::testing
