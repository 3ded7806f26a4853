// The model commands through build/bin/tolvanger-invoke, the real dispatcher,
// on a models folder named in the configuration of a temporary machine.
#include <unistd.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/models/import_scan.hpp"
#include "core/models/registry.hpp"
#include "platform/process.hpp"
#include "support/models_fixture.hpp"

namespace tv {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::safetensors_bytes;
using testing::sqlite_cli;
using testing::write_text;
namespace fs = std::filesystem;

// The outcome of one dispatcher run, reduced to what the tests compare: the exit code, the parsed
// reply and the error text.
struct Reply {
  int exit_code;
  json value;         // the reply, when the command succeeded
  std::string error;  // standard error without its line feed
};

// Runs the binary with the command name and the arguments dumped as one JSON text. Trailing line
// feeds are stripped first, then only the last line is taken as the reply, so "x\n[1]\n\n" gives
// "[1]". Parsing does not throw: text that is not JSON yields a discarded value, and any non-zero
// exit yields null.
Reply invoke(const std::string& name, const json& args = json::object()) {
  auto r = platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args.dump()}});
  EXPECT_TRUE(r);
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto nl = out.rfind('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  std::string err = r->err;
  // Only one line feed is dropped, so `error` equals the message the command printed.
  if (!err.empty() && err.back() == '\n') err.pop_back();
  json value = r->exit_code == 0 ? json::parse(last, nullptr, false) : json();
  return {r->exit_code, value, err};
}

// Each test gets a machine with the single distribution "Ubuntu" and a configuration that names
// the fixture's models folder, so every dispatcher run finds that folder and its database.
class ModelCommands : public testing::ModelsFolder {
 protected:
  ModelCommands() {
    machine.distributions({"Ubuntu"});
    write_config(models);
  }
  // The id is spliced into the SQL text, so only ids taken from the registry are passed. The
  // column holds its value with double quotes, which is why expectations read "\"deleted\"".
  std::string row_status(const std::string& id) {
    return sqlite_cli(db(), "SELECT status FROM models WHERE id = '" + id + "'");
  }
};

// Listing must not open the database for writing: with no file, it answers an empty array and
// leaves no file behind.
TEST_F(ModelCommands, ListWithoutADatabaseIsEmptyAndCreatesNothing) {
  auto r = invoke("list_models");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.value, json::array());
  EXPECT_FALSE(fs::exists(db()));
}

// Of five files, three are registered: the ".part" file and "llm/b.safetensors" are not, while a
// file two levels below "image" is. The reply comes in the order a, c, d.
TEST_F(ModelCommands, ScanListPruneAndRescanRoundTrip) {
  for (const char* f :
       {"llm/chat/a.gguf", "llm/x.gguf.part", "llm/b.safetensors", "image/sub/c.safetensors", "video/d.ckpt"})
    write_text(models / f, f);
  auto scan = invoke("scan_model_folders");
  ASSERT_EQ(scan.exit_code, 0) << scan.error;
  ASSERT_EQ(scan.value.size(), 3u) << scan.value.dump();
  std::vector<std::string> names;
  for (const auto& rec : scan.value) {
    names.push_back(rec["hf_filename"]);
    ASSERT_EQ(rec.size(), 11u);
    EXPECT_EQ(rec["status"], "available");
    EXPECT_EQ(rec["download_pct"], 1.0);
    EXPECT_EQ(rec["hf_repo_id"], nullptr);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.gguf", "c.safetensors", "d.ckpt"}));
  // Index 2 is d.ckpt, which gets no format, while c.safetensors is stored with the format
  // "safetensors".
  EXPECT_EQ(scan.value[2]["format"], nullptr);
  EXPECT_EQ(
      sqlite_cli(db(), "SELECT model_type, quote(format), status FROM models WHERE hf_filename = 'c.safetensors'"),
      "\"image_gen\"|'\"safetensors\"'|\"available\"");
  // A scan answers only what it newly registers, so a second scan over unchanged files answers an
  // empty array.
  EXPECT_EQ(invoke("scan_model_folders").value, json::array());

  auto listed = invoke("list_models");
  ASSERT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.value, scan.value) << "the list holds what the scan registered";

  // A file removed outside the application: pruned from the list, soft-deleted in the table.
  const std::string gone_id = scan.value[1]["id"];
  fs::remove(models / "image" / "sub" / "c.safetensors");
  listed = invoke("list_models");
  ASSERT_EQ(listed.exit_code, 0);
  ASSERT_EQ(listed.value.size(), 2u);
  for (const auto& rec : listed.value) EXPECT_NE(rec["id"], gone_id);
  // Soft deletion keeps the row and changes only its status.
  EXPECT_EQ(row_status(gone_id), "\"deleted\"");

  // The file comes back: a new record under a new id.
  write_text(models / "image" / "sub" / "c.safetensors", "back");
  auto again = invoke("scan_model_folders");
  ASSERT_EQ(again.value.size(), 1u);
  EXPECT_NE(again.value[0]["id"], gone_id);
  // The size is that of the new contents: "back" is 4 bytes.
  EXPECT_EQ(again.value[0]["size_bytes"], 4);
}

TEST_F(ModelCommands, PruningLeavesRecordsWhoseFileIsOnlyOutOfReach) {
  // Out of reach but not gone: a link that loops, and (for a user other than
  // root) a folder we may not read. Gone: a missing file, a path through a file.
  write_text(models / "llm" / "plain.gguf", "p");
  fs::create_directories(models / "llm" / "locked");
  write_text(models / "llm" / "locked" / "a.gguf", "a");
  // The link names itself, so resolving it fails with a loop rather than a missing file.
  fs::create_symlink("loop.gguf", models / "llm" / "loop.gguf");
  auto reg = models::ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  std::map<std::string, std::string> ids;  // path below llm -> id
  // Records are written straight into the registry rather than scanned, so paths a scan could
  // never produce, such as one going through the regular file "plain.gguf", can be tested.
  for (const char* f : {"plain.gguf", "locked/a.gguf", "loop.gguf", "missing.gguf", "plain.gguf/x.gguf"}) {
    auto r = models::record_for_file("x.gguf", models::ModelType::llm, 1, (models / "llm" / f).string());
    ASSERT_TRUE(reg->upsert(r));
    ids[f] = r.id;
  }
  // Root ignores folder permissions, so only another user can make "locked" unreadable; as root
  // the file is simply reachable and kept all the same.
  const bool can_lock = ::geteuid() != 0;
  if (can_lock) fs::permissions(models / "llm" / "locked", fs::perms::none);
  auto listed = invoke("list_models");
  // Permissions are restored before any assertion can end the test, so the folder can still be
  // removed afterwards.
  if (can_lock) fs::permissions(models / "llm" / "locked", fs::perms::owner_all);
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  std::set<std::string> kept;
  for (const auto& rec : listed.value) kept.insert(rec["id"]);
  EXPECT_EQ(kept, (std::set<std::string>{ids["plain.gguf"], ids["locked/a.gguf"], ids["loop.gguf"]}));
  EXPECT_EQ(row_status(ids["missing.gguf"]), "\"deleted\"");
  EXPECT_EQ(row_status(ids["plain.gguf/x.gguf"]), "\"deleted\"");
}

TEST_F(ModelCommands, DeleteRemovesTheFileAndSoftDeletesTheRecord) {
  write_text(models / "llm" / "a.gguf", "a");
  auto scan = invoke("scan_model_folders");
  ASSERT_EQ(scan.value.size(), 1u);
  const std::string id = scan.value[0]["id"];
  auto del = invoke("delete_model", {{"modelId", id}});
  ASSERT_EQ(del.exit_code, 0) << del.error;
  EXPECT_EQ(del.value, nullptr);
  EXPECT_FALSE(fs::exists(models / "llm" / "a.gguf"));
  EXPECT_EQ(row_status(id), "\"deleted\"");
  // Again, and with an id that no row has: null, nothing touched.
  write_text(models / "llm" / "a.gguf", "a");
  EXPECT_EQ(invoke("delete_model", {{"modelId", id}}).value, nullptr);
  EXPECT_EQ(invoke("delete_model", {{"modelId", "no-such-id"}}).value, nullptr);
  EXPECT_TRUE(fs::exists(models / "llm" / "a.gguf"));
  // The row stays deleted even though its file is back, because only a scan registers files.
  EXPECT_EQ(invoke("list_models").value, json::array());
  // Without the models folder the registry cannot be opened.
  write_config(machine.root / "absent");
  auto failed = invoke("delete_model", {{"modelId", id}});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.error, "unable to open database file: " + (machine.root / "absent" / "tolvanger.db").string());
}

TEST_F(ModelCommands, LinuxPathOfARecord) {
  auto reg = models::ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  auto here = models::record_for_file("a.gguf", models::ModelType::llm, 1, (models / "llm" / "a.gguf").string());
  // A Windows path maps to the drive's mount: "D:\tolvanger\..." becomes "/mnt/d/tolvanger/...",
  // with the drive letter in lower case and backslashes turned into slashes.
  auto windows = models::record_for_file("w.gguf", models::ModelType::llm, 1, "D:\\tolvanger\\models\\llm\\w.gguf");
  auto downloading = models::record_for_file("d.gguf", models::ModelType::llm, 0, "");
  // The record is left without a local path, which gives the third error text below.
  downloading.local_path.reset();
  downloading.status = models::ModelStatus::downloading;
  auto deleted = models::record_for_file("x.gguf", models::ModelType::llm, 1, (models / "llm" / "x.gguf").string());
  for (const auto* r : {&here, &windows, &downloading, &deleted}) ASSERT_TRUE(reg->upsert(*r));
  // A deleted record answers the same "Model not found" as an id no row has.
  ASSERT_TRUE(reg->mark_deleted(deleted.id));

  struct Case {
    std::string id;
    int exit_code;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{{here.id, 0, (models / "llm" / "a.gguf").string()},
                                         {windows.id, 0, "/mnt/d/tolvanger/models/llm/w.gguf"},
                                         {deleted.id, 1, "Model not found"},
                                         {"unknown", 1, "Model not found"},
                                         {downloading.id, 1, "Model has no local path"}}) {
    auto r = invoke("get_model_wsl_path", {{"modelId", c.id}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.id;
    // On success the reply is a JSON string; on failure the message is on standard error.
    EXPECT_EQ(c.exit_code == 0 ? std::string(r.value) : r.error, c.answer) << c.id;
  }
}

// Importing copies the file into the folder for its type, "video" for video_gen, and registers
// exactly one record, the one the list then holds.
TEST_F(ModelCommands, ImportThroughTheCommand) {
  write_text(machine.root / "in" / "m.safetensors", "weights");
  auto r = invoke("import_model",
                  {{"filePath", (machine.root / "in" / "m.safetensors").string()}, {"modelType", "video_gen"}});
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.value["local_path"], (models / "video" / "m.safetensors").string());
  EXPECT_EQ(r.value["model_type"], "video_gen");
  EXPECT_EQ(read_text(models / "video" / "m.safetensors"), "weights");
  EXPECT_EQ(invoke("list_models").value, json::array({r.value}));

  // An unknown type is refused while the arguments are decoded; only the variant text is pinned,
  // because the message goes on past it.
  auto bad_type = invoke("import_model", {{"filePath", "/x"}, {"modelType", "audio"}});
  EXPECT_EQ(bad_type.exit_code, 1);
  EXPECT_NE(bad_type.error.find("unknown variant `audio`, expected one of `llm`, `image_gen`, `video_gen`"),
            std::string::npos)
      << bad_type.error;
  auto dots = invoke("import_model", {{"filePath", ".."}, {"modelType", "llm"}});
  EXPECT_EQ(dots.error, "Invalid filename");
}

// The safetensors header holds a key starting with "conditioner.embedders.1.", which is detected
// as "sdxl". LoRA names are looked up under the "loras" folder, and a name that climbs out of it
// is refused.
TEST_F(ModelCommands, DetectionThroughTheCommands) {
  write_text(models / "image" / "m.safetensors", safetensors_bytes(R"({"conditioner.embedders.1.a":1})"));
  EXPECT_EQ(invoke("detect_checkpoint_type", {{"filename", "m.safetensors"}}).value, "sdxl");
  auto lora = invoke("detect_lora_type", {{"filename", "none.safetensors"}});
  EXPECT_EQ(lora.error, "LoRA file not found: " + (models / "loras" / "none.safetensors").string());
  EXPECT_EQ(invoke("detect_lora_type", {{"filename", "../image/m.safetensors"}}).error, "Invalid filename");

  // A broken configuration: a hint name still answers, any other name fails with the reader's text.
  write_text(machine.config_file(), "{ broken");
  EXPECT_EQ(invoke("detect_checkpoint_type", {{"filename", "flux-dev.safetensors"}}).value, "flux");
  auto failed = invoke("detect_checkpoint_type", {{"filename", "m.safetensors"}});
  EXPECT_EQ(failed.exit_code, 1);
  // The text comes from the configuration reader, so only its presence is checked.
  EXPECT_FALSE(failed.error.empty());
}

}  // namespace
}  // namespace tv
