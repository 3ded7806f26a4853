// The registry database: its schema and stored texts as an independent
// reader (the sqlite3 tool) sees them, the mapping of rows written by others,
// locks held by another connection, and paths that look like URIs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/models/registry.hpp"
#include "support/models_fixture.hpp"

namespace tv::models {
namespace {

using testing::sqlite_cli;
namespace fs = std::filesystem;

ModelRecord sample(std::string id = "0b0f2a8e-5d3c-4c1e-9a57-2f1d9b1e7c11") {
  ModelRecord r;
  r.id = std::move(id);
  r.name = "model";
  r.hf_filename = "model.gguf";
  r.model_type = ModelType::llm;
  r.format = ModelFormat::gguf;
  r.size_bytes = 5;
  r.local_path = "/m/llm/model.gguf";
  r.status = ModelStatus::available;
  r.download_pct = 1.0;
  return r;
}

class Registry : public testing::ModelsFolder {};

TEST_F(Registry, SchemaIsCreatedOnOpenWithEveryColumnDefinition) {
  ASSERT_TRUE(ModelRegistry::open(db()));
  EXPECT_EQ(sqlite_cli(db(), "PRAGMA table_info(models)"),
            "0|id|TEXT|0||1\n"
            "1|name|TEXT|1||0\n"
            "2|hf_repo_id|TEXT|0||0\n"
            "3|hf_filename|TEXT|0||0\n"
            "4|model_type|TEXT|1||0\n"
            "5|format|TEXT|0||0\n"
            "6|size_bytes|INTEGER|0||0\n"
            "7|local_path|TEXT|0||0\n"
            "8|status|TEXT|1|'available'|0\n"
            "9|download_pct|REAL|1|0.0|0\n"
            "10|is_baseline|INTEGER|1|0|0\n"
            "11|created_at|TEXT|1|datetime('now')|0\n"
            "12|last_used_at|TEXT|0||0");
  EXPECT_EQ(sqlite_cli(db(), "PRAGMA table_info(model_configs)"),
            "0|id|TEXT|0||1\n1|model_id|TEXT|1||0\n2|backend|TEXT|1||0\n3|config_json|TEXT|1||0");
  EXPECT_EQ(sqlite_cli(db(), "PRAGMA foreign_key_list(model_configs)"),
            "0|0|models|model_id|id|NO ACTION|NO ACTION|NONE");
  // A second open on the existing tables changes nothing.
  ASSERT_TRUE(ModelRegistry::open(db()));
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM sqlite_master"), "4");  // two tables, two key indexes
}

TEST_F(Registry, OpenFailuresLeaveNothingBehind) {
  auto missing = models / "absent" / "tolvanger.db";
  auto r = ModelRegistry::open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to open database file: " + missing.string());
  EXPECT_FALSE(fs::exists(models / "absent"));

  testing::write_text(db(), "this is not a database, just some text long enough to have a header.........");
  auto bad = ModelRegistry::open(db());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "file is not a database");

  auto not_text = ModelRegistry::open(models / std::string("\xff.db"));
  ASSERT_FALSE(not_text);
  EXPECT_FALSE(fs::exists(models / std::string("\xff.db")));
}

TEST_F(Registry, UpsertStoresTheTextsAndTypesOfEachColumn) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  auto no_format = sample("b");
  no_format.format.reset();
  no_format.size_bytes.reset();
  no_format.model_type = ModelType::image_gen;
  no_format.is_baseline = true;
  ASSERT_TRUE(reg->upsert(sample("a")));
  ASSERT_TRUE(reg->upsert(no_format));
  EXPECT_EQ(sqlite_cli(db(),
                       "SELECT id, model_type, quote(format), status, typeof(size_bytes), typeof(download_pct), "
                       "typeof(is_baseline), is_baseline, quote(hf_repo_id), length(status) FROM models ORDER BY id"),
            "a|\"llm\"|'\"gguf\"'|\"available\"|integer|real|integer|0|NULL|11\n"
            "b|\"image_gen\"|NULL|\"available\"|null|real|integer|1|NULL|11");
  auto listed = reg->list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], sample("a"));
  EXPECT_EQ((*listed)[1], no_format);
}

TEST_F(Registry, UpsertOfAnExistingIdReplacesTheWholeRow) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->upsert(sample()));
  sqlite_cli(db(), "UPDATE models SET created_at = '2000-01-01 00:00:00', last_used_at = 'x'");
  auto changed = sample();
  changed.name = "renamed";
  changed.local_path.reset();
  changed.status = ModelStatus::downloading;
  ASSERT_TRUE(reg->upsert(changed));
  EXPECT_EQ(sqlite_cli(db(),
                       "SELECT count(*), name, quote(local_path), status, created_at != '2000-01-01 00:00:00', "
                       "quote(last_used_at) FROM models"),
            "1|renamed|NULL|\"downloading\"|1|NULL");
}

TEST_F(Registry, ASizeBeyondSignedRangeIsRefusedAndNothingWritten) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  auto r = sample();
  r.size_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_FALSE(reg->upsert(r));
  r.size_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(reg->upsert(r));
  EXPECT_EQ(sqlite_cli(db(), "SELECT size_bytes FROM models"), "9223372036854775807");
}

TEST_F(Registry, ProgressFailureAndSoftDeleteStoreTheirStatus) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->upsert(sample("p")));
  const auto row = [&] { return sqlite_cli(db(), "SELECT status, download_pct FROM models WHERE id = 'p'"); };
  struct Step {
    double fraction;
    const char* stored;
  };
  for (auto [fraction, stored] : {Step{0.999, "\"downloading\"|0.999"}, Step{1.0, "\"available\"|1.0"},
                                  Step{-1.0, "\"downloading\"|-1.0"}, Step{1.5, "\"available\"|1.5"}}) {
    ASSERT_TRUE(reg->update_progress("p", fraction));
    EXPECT_EQ(row(), stored) << fraction;
  }
  // A failure is stored for a record still downloading only: a completed
  // one stays complete.
  ASSERT_TRUE(reg->mark_failed("p"));
  EXPECT_EQ(row(), "\"available\"|1.5");
  ASSERT_TRUE(reg->update_progress("p", 0.5));
  ASSERT_TRUE(reg->mark_failed("p"));
  EXPECT_EQ(row(), "\"error\"|-1.0");
  ASSERT_TRUE(reg->update_progress("p", 0.25));
  ASSERT_TRUE(reg->mark_deleted("p"));
  EXPECT_EQ(sqlite_cli(db(), "SELECT status, length(status) FROM models WHERE id = 'p'"), "\"deleted\"|9");
  // A failure noticed after a cancel never brings the record back.
  ASSERT_TRUE(reg->mark_failed("p"));
  EXPECT_EQ(row(), "\"deleted\"|0.25");
  auto got = reg->get("p");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Ids that no row has change nothing and are no error.
  const auto before = sqlite_cli(db(), "SELECT * FROM models");
  EXPECT_TRUE(reg->update_progress("nope", 1.0));
  EXPECT_TRUE(reg->mark_failed("nope"));
  EXPECT_TRUE(reg->mark_deleted("nope"));
  EXPECT_EQ(sqlite_cli(db(), "SELECT * FROM models"), before);
}

TEST_F(Registry, ValuesAreBoundNeverSpliced) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  auto r = sample("x'); DROP TABLE models; --");
  r.name = "\"deleted\"' OR '1'='1";
  ASSERT_TRUE(reg->upsert(r));
  ASSERT_TRUE(reg->mark_deleted("' OR '1'='1"));
  auto got = reg->get(r.id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->name, r.name);
}

// A row written by someone else, its columns as SQL literals.
struct Row {
  const char* label;
  const char* model_type;
  const char* format;
  const char* size_bytes;
  const char* status;
  const char* download_pct;
  const char* is_baseline;
  // For a row that maps: the listed record's fields that differ from "llm,
  // no format, no size, available, 0.0, false"; else the error's start.
  nlohmann::json expected;
  const char* error = nullptr;
};

class RowMapping : public testing::ModelsFolder, public ::testing::WithParamInterface<Row> {};

TEST_P(RowMapping, RowsMapWithTheirFallbacksOrFailTheWholeList) {
  const Row& p = GetParam();
  ASSERT_TRUE(ModelRegistry::open(db()));
  sqlite_cli(db(), std::string("INSERT INTO models (id, name, model_type, status, download_pct, is_baseline) VALUES "
                               "('good', 'g', '\"llm\"', '\"available\"', 1.0, 0);") +
                       "INSERT INTO models (id, name, model_type, format, size_bytes, status, download_pct, "
                       "is_baseline) VALUES ('odd', 'o', " +
                       p.model_type + ", " + p.format + ", " + p.size_bytes + ", " + p.status + ", " + p.download_pct +
                       ", " + p.is_baseline + ")");
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  auto listed = reg->list();
  if (p.error) {
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message().rfind(p.error, 0), 0u) << listed.error().message();
    EXPECT_FALSE(reg->get("good")) << "every lookup fails with the list";
    return;
  }
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  nlohmann::json want = {
      {"id", "odd"},           {"name", "o"},         {"hf_repo_id", nullptr}, {"hf_filename", nullptr},
      {"model_type", "llm"},   {"format", nullptr},   {"size_bytes", nullptr}, {"local_path", nullptr},
      {"status", "available"}, {"download_pct", 0.0}, {"is_baseline", false}};
  if (p.expected.is_object()) want.update(p.expected);
  EXPECT_EQ(nlohmann::json::parse((*listed)[1].to_json().dump()), want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowMapping,
    ::testing::Values(Row{"bare_available", "'\"llm\"'", "NULL", "NULL", "'available'", "0.0", "0", {}},
                      Row{"bare_deleted_is_listed", "'\"llm\"'", "NULL", "NULL", "'deleted'", "0.0", "0", {}},
                      Row{"upper_case_type", "'\"LLM\"'", "NULL", "NULL", "'\"available\"'", "0.0", "0", {}},
                      Row{"spaced_type",
                          "' \"video_gen\"\n'",
                          "'\"safetensors\"'",
                          "7",
                          "'\"downloading\"'",
                          "0.5",
                          "1",
                          {{"model_type", "video_gen"},
                           {"format", "safetensors"},
                           {"size_bytes", 7},
                           {"status", "downloading"},
                           {"download_pct", 0.5},
                           {"is_baseline", true}}},
                      Row{"unknown_format",
                          "'\"image_gen\"'",
                          "'\"onnx\"'",
                          "0",
                          "'\"error\"'",
                          "0.0",
                          "0",
                          {{"model_type", "image_gen"}, {"size_bytes", 0}, {"status", "error"}}},
                      Row{"integer_percentage",
                          "'\"llm\"'",
                          "'\"diffusers\"'",
                          "NULL",
                          "'\"available\"'",
                          "1",
                          "2",
                          {{"format", "diffusers"}, {"download_pct", 1.0}, {"is_baseline", true}}},
                      Row{"negative_size",
                          "'\"llm\"'",
                          "NULL",
                          "-1",
                          "'\"available\"'",
                          "0.0",
                          "0",
                          {},
                          "Model odd: column size_bytes"},
                      Row{"text_size",
                          "'\"llm\"'",
                          "NULL",
                          "'big'",
                          "'\"available\"'",
                          "0.0",
                          "0",
                          {},
                          "Model odd: column size_bytes"},
                      Row{"text_percentage",
                          "'\"llm\"'",
                          "NULL",
                          "NULL",
                          "'\"available\"'",
                          "'half'",
                          "0",
                          {},
                          "Model odd: column download_pct"},
                      // Nested far deeper than any reader allows: the fallback of an unknown text.
                      Row{"deeply_nested_type",
                          "'{\"x\":' || replace(hex(zeroblob(200000)), '00', '{\"a\":') || '1' || "
                          "replace(hex(zeroblob(200000)), '00', '}') || ',\"y\":1}'",
                          "NULL",
                          "NULL",
                          "'\"available\"'",
                          "0.0",
                          "0",
                          {}},
                      Row{"real_baseline",
                          "'\"llm\"'",
                          "NULL",
                          "NULL",
                          "'\"available\"'",
                          "0.0",
                          "0.5",
                          {},
                          "Model odd: column is_baseline"}),
    [](const auto& info) { return std::string(info.param.label); });

// Rows are read by column name: a table whose columns stand in another order
// (written by another version of the schema) maps the same.
TEST_F(Registry, ColumnsAreReadByTheirNames) {
  sqlite_cli(db(),
             "CREATE TABLE models (is_baseline INTEGER NOT NULL DEFAULT 0, local_path TEXT, status TEXT NOT NULL, "
             "id TEXT PRIMARY KEY, download_pct REAL NOT NULL, size_bytes INTEGER, format TEXT, "
             "model_type TEXT NOT NULL, hf_filename TEXT, hf_repo_id TEXT, name TEXT NOT NULL);");
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg) << reg.error().message();
  const ModelRecord r = sample();
  ASSERT_TRUE(reg->upsert(r));
  auto got = reg->get(r.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, r);
  EXPECT_EQ(sqlite_cli(db(), "SELECT model_type, format, status, is_baseline FROM models"),
            "\"llm\"|\"gguf\"|\"available\"|0");
}

TEST_F(Registry, AWriteWaitsForAnotherConnectionsLockThenSucceeds) {
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg) << reg.error().message();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  sqlite::DatabaseHandle other(raw);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = reg->upsert(sample());
  holder.join();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM models"), "1");
}

TEST_F(Registry, ALockHeldPastTheBusyTimeOutFailsTheWrite) {
  ASSERT_TRUE(ModelRegistry::open(db()));
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  sqlite::DatabaseHandle other(raw);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = reg->upsert(sample());
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

// Folder names that a URI reader would take apart: the database must land
// inside the folder as named, writable, with no file made anywhere else.
class UriLikeFolder : public testing::ModelsFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(UriLikeFolder, TheDatabaseIsCreatedInsideTheFolderAsNamed) {
  const std::string name = GetParam();
  const fs::path folder = models / name;
  fs::create_directories(folder);
  const auto cwd = fs::current_path();
  fs::current_path(models);  // so the relative form is tried too
  auto relative = ModelRegistry::open(fs::path(name) / "tolvanger.db");
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().message();
  ASSERT_TRUE(relative->upsert(sample())) << "opened read-only";
  auto absolute = ModelRegistry::open(folder / "tolvanger.db");
  ASSERT_TRUE(absolute);
  auto got = absolute->get(sample().id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << "both forms open the same file";
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(models))
    made.push_back(fs::relative(e.path(), models).string());
  std::sort(made.begin(), made.end());
  std::vector<std::string> want;
  for (fs::path p = name; !p.empty(); p = p.parent_path()) want.push_back(p.string());
  want.push_back(name + "/tolvanger.db");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(made, want);
}

INSTANTIATE_TEST_SUITE_P(Names, UriLikeFolder,
                         ::testing::Values("file:m?mode=ro", "file:x?vfs=none&mode=memory#frag", "a%3Fb?c#d",
                                           "file:/sub?mode=ro"));

}  // namespace
}  // namespace tv::models
