// The record layer and the model registry on Windows paths: drive letters,
// backslashes, blanks and letters beyond ASCII, and the characters a SQLite
// URI gives a meaning of its own.
#include <gtest/gtest.h>

#include "core/config/app_config.hpp"
#include "core/models/catalog.hpp"
#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "platform/files.hpp"
#include "windows/windows_test.hpp"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

TEST(WindowsRecords, ConfigPathsRoundTripAsUtf8Text) {
  AppConfig config;
  config.models_dir = path_from_utf8("D:\\Modèles für Ünïcode\\模型");
  config.outputs_dir = path_from_utf8("\\\\server\\share\\Ausgaben");
  auto text = config.to_file_text();
  ASSERT_TRUE(text) << text.error().message();
  // The file holds the UTF-8 text of the paths, backslashes escaped.
  EXPECT_NE(text->find("D:\\\\Modèles für Ünïcode\\\\模型"), std::string::npos) << *text;
  auto back = AppConfig::from_json(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->models_dir, config.models_dir);
  EXPECT_EQ(back->outputs_dir, config.outputs_dir);
  EXPECT_EQ(back->models_dir.native(), L"D:\\Modèles für Ünïcode\\模型");
}

TEST(WindowsRecords, DefaultFoldersLieOnTheExecutablesDrive) {
  // Under Wine the test binary runs from drive Z:.
  const std::string exe = path_to_utf8(*platform::executable_path());
  ASSERT_GE(exe.size(), 2u);
  const std::string drive = exe.substr(0, 2);
  const AppConfig config = AppConfig::default_config();
  EXPECT_EQ(path_to_utf8(config.models_dir), drive + "\\tolvanger\\models");
  EXPECT_EQ(path_to_utf8(config.outputs_dir), drive + "\\tolvanger\\outputs");
  EXPECT_EQ(AppConfig::path(), platform::app_data_dir() / "config.json");
}

TEST(WindowsRegistry, OpensStoresAndReadsBackUnderAWindowsPath) {
  TempDir dir;
  // Each folder name would change what a URI says if it were not escaped.
  const char* names[] = {"Modèle mit Lücke", "a#b", "50% d", "模型"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = dir / path_from_utf8(name);
    fs::create_directories(folder);
    const fs::path db = folder / "tolvanger.db";
    models::ModelRecord record;
    record.id = "id-1";
    record.name = "Modèle";
    record.local_path = path_to_utf8(folder / "llm" / "x.gguf");
    {
      auto registry = models::ModelRegistry::open(db);
      ASSERT_TRUE(registry) << registry.error().message();
      ASSERT_TRUE(registry->upsert(record));
    }
    // The database is the file named, not one the URI's text pointed at.
    EXPECT_TRUE(fs::is_regular_file(db));
    auto again = models::ModelRegistry::open(db);
    ASSERT_TRUE(again) << again.error().message();
    auto got = again->get("id-1");
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, record);
  }
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            std::size(names));
}

TEST(WindowsRegistry, DatabaseUriNamesTheDriveInSqlitesForm) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\tolvanger.db", "file:///C%3A/Users/me/tolvanger.db"},
      {"D:\\Modèle\\x.db", "file:///D%3A/Mod%C3%A8le/x.db"},
      {"E:\\a#b\\c?d.db", "file:///E%3A/a%23b/c%3Fd.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::database_uri(path_from_utf8(c.path)), c.uri) << c.path;
}

TEST(WindowsCatalog, AModelInAFolderBeyondTheCodePageStaysListedUntilDeleted) {
  // The record keeps the file's path as UTF-8 text; taken as code-page bytes
  // it names no file, and the listing would drop the model as gone.
  TempDir dir;
  const fs::path models_dir = dir / path_from_utf8("Modèles 模型");
  const fs::path file = models_dir / "image" / path_from_utf8("模型.safetensors");
  write_text(file, "weights");
  models::ModelRecord record;
  record.id = "id-1";
  record.name = "Modèle";
  record.model_type = models::ModelType::image_gen;
  record.local_path = path_to_utf8(file);
  record.status = models::ModelStatus::available;
  {
    auto registry = models::ModelRegistry::open(models::registry_path(models_dir));
    ASSERT_TRUE(registry) << registry.error().message();
    ASSERT_TRUE(registry->upsert(record));
  }
  auto listed = models::list_models(models_dir);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, models::ModelStatus::available);

  ASSERT_TRUE(models::delete_model(models_dir, "id-1"));
  EXPECT_FALSE(fs::exists(file));
  auto after = models::list_models(models_dir);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace tv::testing
