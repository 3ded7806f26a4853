// Model files as a Windows user has them: on another drive than the models
// folder, in folders and under names beyond the code page. Through the
// command tool (import, scan, list, size, delete, uninstall, open a folder)
// and the import's own file-name rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config/app_config.hpp"
#include "core/models/import_scan.hpp"
#include "core/models/layout.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "windows/windows_test.hpp"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::path_from_utf8;
using platform::path_to_utf8;

struct Reply {
  int exit_code = -1;
  json value;         // the reply, when the command succeeded
  std::string error;  // its text, when it failed
};

// One command through tolvanger-invoke.exe, the real dispatcher, with the
// double of wsl.exe answering from `wsl_root`.
Reply invoke(const fs::path& wsl_root, const std::string& name, const json& args = json::object()) {
  const std::string tool = path_to_utf8(*platform::executable_dir() / "tolvanger-invoke.exe");
  auto r =
      platform::run(platform::Command{tool, {name, args.dump()}, {{"TOLVANGER_WSL_ROOT", path_to_utf8(wsl_root)}}, {}});
  Reply out;
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  out.exit_code = r->exit_code;
  if (r->exit_code == 0)
    out.value = json::parse(r->out, nullptr, false);
  else
    out.error = r->err.substr(0, r->err.find_last_not_of("\r\n") + 1);
  return out;
}

// The bytes of every file under `dir`, links not followed, counted by the
// system's own UTF-16 names.
std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The names directly in `dir`, as UTF-8 text.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(path_to_utf8(e.path().filename()));
  return out;
}

// A models folder and an outputs folder named beyond the code page, the
// user's own files on drive E:, and the configuration of the commands in the
// prefix's application-data folder, which is gone again after the test (the
// tests that write it take turns).
class WindowsModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(platform::app_data_dir(), ec);
    configure(dir / path_from_utf8("Ausgaben ü"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(platform::app_data_dir(), ec);
  }
  void configure(const fs::path& outputs) {
    AppConfig config = AppConfig::default_config();
    config.wsl_distro = "Debian";
    config.models_dir = models;
    config.outputs_dir = outputs;
    ASSERT_TRUE(config.save());
  }
  Reply run(const std::string& name, const json& args = json::object()) { return invoke(wsl.path(), name, args); }

  TempDir dir, wsl;
  TempDir own{other_drive()};  // the user's files, on another drive
  const fs::path models = dir / path_from_utf8("Modèles 模型");
};

TEST_F(WindowsModelCommands, FilesOnAnotherDriveAndBeyondTheCodePageAreImportedScannedListedSizedAndDeleted) {
  // Imported from drive E:, and put into the type folders by hand.
  const std::map<std::string, std::string> sources = {{"plain.gguf", "GGUF plain"}, {"mödel 模型.gguf", "GGUF mödel"}};
  for (const auto& [name, bytes] : sources) write_text(own / path_from_utf8(name), bytes);
  const fs::path by_hand_llm = models / "llm" / path_from_utf8("nön 模型.gguf");
  const fs::path by_hand_image = models / "image" / path_from_utf8("sub ü") / path_from_utf8("ä.safetensors");
  write_text(by_hand_llm, "GGUF by hand");
  write_text(by_hand_image, "weights");

  std::map<std::string, std::string> ids;  // local path → id
  for (const auto& [name, bytes] : sources) {
    SCOPED_TRACE(name);
    const std::string source = path_to_utf8(own / path_from_utf8(name));
    auto r = run("import_model", {{"filePath", source}, {"modelType", "llm"}});
    ASSERT_EQ(r.exit_code, 0) << r.error;
    const fs::path copy = models / "llm" / path_from_utf8(name);
    EXPECT_EQ(r.value["local_path"], path_to_utf8(copy));
    EXPECT_EQ(r.value["hf_filename"], name);
    EXPECT_EQ(r.value["name"], name.substr(0, name.size() - 5));
    EXPECT_EQ(r.value["size_bytes"], bytes.size());
    EXPECT_EQ(read_text(copy), bytes);
    ids[path_to_utf8(copy)] = r.value["id"].get<std::string>();
  }

  auto scanned = run("scan_model_folders");
  ASSERT_EQ(scanned.exit_code, 0) << scanned.error;
  ASSERT_EQ(scanned.value.size(), 2u) << scanned.value;
  EXPECT_EQ(scanned.value[0]["local_path"], path_to_utf8(by_hand_llm));
  EXPECT_EQ(scanned.value[0]["size_bytes"], 12);
  EXPECT_EQ(scanned.value[1]["local_path"], path_to_utf8(by_hand_image));
  EXPECT_EQ(scanned.value[1]["hf_filename"], "ä.safetensors");
  EXPECT_EQ(scanned.value[1]["size_bytes"], 7);
  for (const auto& r : scanned.value) ids[r["local_path"].get<std::string>()] = r["id"].get<std::string>();
  // Every file is known now, by the path it was recorded under.
  auto again = run("scan_model_folders");
  ASSERT_EQ(again.exit_code, 0) << again.error;
  EXPECT_EQ(again.value, json::array());

  auto listed = run("list_models");
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  std::map<std::string, std::string> listed_ids;
  for (const auto& r : listed.value) {
    EXPECT_EQ(r["status"], "available") << r;
    listed_ids[r["local_path"].get<std::string>()] = r["id"].get<std::string>();
  }
  EXPECT_EQ(listed_ids, ids) << "nothing is taken for gone";

  auto size = run("get_models_size");
  ASSERT_EQ(size.exit_code, 0) << size.error;
  EXPECT_EQ(size.value, bytes_under(models)) << "the database and every model file";

  for (const auto& [path, id] : ids) {
    auto deleted = run("delete_model", {{"modelId", id}});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.error;
    EXPECT_FALSE(fs::exists(path_from_utf8(path))) << path;
  }
  for (const auto& [name, bytes] : sources)
    EXPECT_EQ(read_text(own / path_from_utf8(name)), bytes) << "the user's own file";
  auto after = run("list_models");
  ASSERT_EQ(after.exit_code, 0) << after.error;
  EXPECT_EQ(after.value, json::array());
}

TEST_F(WindowsModelCommands, UninstallSizesAndRemovesEveryEntryBeyondTheCodePage) {
  // The outputs inside the application-data folder stay; the rest of it
  // goes, and the models folder with everything in it.
  const fs::path app_data = platform::app_data_dir();
  const fs::path outputs = app_data / path_from_utf8("Ausgaben ü");
  configure(outputs);
  write_text(outputs / path_from_utf8("bild ö.png"), "png");
  write_text(app_data / path_from_utf8("nötes 模型.txt"), "notes");
  write_text(app_data / path_from_utf8("Ünï") / "x.txt", "x");
  write_text(models / "llm" / path_from_utf8("nön 模型.gguf"), "GGUF by hand");
  write_text(models / path_from_utf8("loras ü") / path_from_utf8("ä.safetensors"), "weights");

  auto size = run("get_models_size");
  ASSERT_EQ(size.exit_code, 0) << size.error;
  EXPECT_EQ(size.value, 19);

  auto r = run("uninstall_tolvanger", {{"deleteModels", true}});
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.value["models_deleted"], true) << r.value;
  EXPECT_EQ(r.value["config_cleaned"], true) << r.value;
  EXPECT_FALSE(fs::exists(models));
  ASSERT_EQ(read_text(outputs / path_from_utf8("bild ö.png")), "png") << "the outputs went with the rest";
  EXPECT_EQ(names_in(app_data), std::set<std::string>{"Ausgaben ü"});
}

TEST(WindowsOpenDirectory, LooksAtTheFolderNamedNotAtItsCodePageReading) {
  // "plain ü" read byte by byte is "plain Ã¼": that folder exists, the one
  // named does not, so nothing may be opened.
  TempDir dir, wsl;
  fs::create_directories(dir / L"plain \u00c3\u00bc");
  auto r = invoke(wsl.path(), "open_directory", {{"path", path_to_utf8(dir / path_from_utf8("plain ü"))}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error, "Directory does not exist yet");
}

// Explorer given a file opens it, which runs a program or a script: a file
// answers as a missing folder does, and nothing is started.
TEST(WindowsOpenDirectory, AFileIsRefusedAsAMissingFolder) {
  TempDir dir, wsl;
  for (const char* name : {"run.bat", "Bild \xc3\xb6.exe"}) {
    write_text(dir / path_from_utf8(name), "calc");
    auto r = invoke(wsl.path(), "open_directory", {{"path", path_to_utf8(dir / path_from_utf8(name))}});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.error, "Directory does not exist yet");
  }
}

class WindowsModelImport : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir own{other_drive()};
  const fs::path models = dir / path_from_utf8("Modèles");
};

TEST_F(WindowsModelImport, TakesTheFileNameAsWindowsCutsThePath) {
  write_text(own / path_from_utf8("mödel.gguf"), "GGUF");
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
    EXPECT_EQ(read_text(models / "llm" / path_from_utf8("mödel.gguf")), "GGUF");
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
