#include "core/models/registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/util/json.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"

namespace tv::models {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS models (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    hf_repo_id TEXT,\n"
    "    hf_filename TEXT,\n"
    "    model_type TEXT NOT NULL,\n"
    "    format TEXT,\n"
    "    size_bytes INTEGER,\n"
    "    local_path TEXT,\n"
    "    status TEXT NOT NULL DEFAULT 'available',\n"
    "    download_pct REAL NOT NULL DEFAULT 0.0,\n"
    "    is_baseline INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    last_used_at TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS model_configs (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    model_id TEXT NOT NULL REFERENCES models(id),\n"
    "    backend TEXT NOT NULL,\n"
    "    config_json TEXT NOT NULL\n"
    ");\n";

// The models table's columns are ModelRecord's fields: their keys in field
// order name the columns, the parameters and what a row is read back by.
std::span<const json_record::Field<ModelRecord>> record_fields() { return ModelRecord::record_table().fields(); }

std::string column_list() {
  std::string out;
  for (const auto& f : record_fields()) out += fmt::format("{}{}", out.empty() ? "" : ", ", f.key);
  return out;
}

const std::string& list_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM models WHERE status != '\"deleted\"'", column_list());
  return sql;
}

const std::string& upsert_sql() {
  static const std::string sql = [] {
    std::string places;
    for (std::size_t i = 1; i <= record_fields().size(); ++i) places += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    return fmt::format("INSERT OR REPLACE INTO models ({})\nVALUES ({})", column_list(), places);
  }();
  return sql;
}

constexpr std::string_view kProgress = "UPDATE models SET download_pct = ?1, status = ?2 WHERE id = ?3";
constexpr std::string_view kFailed =
    "UPDATE models SET download_pct = ?1, status = ?2 WHERE id = ?3 AND status = '\"downloading\"'";
constexpr std::string_view kDelete = "UPDATE models SET status = '\"deleted\"' WHERE id = ?1";

// READWRITE | CREATE | URI | NOMUTEX.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

using RecordField = json_record::Field<ModelRecord>;

// A column's value as the JSON value its field reads (an INTEGER is a
// boolean's 0 or not).
Result<Json> column_json(const sqlite::Statement& st, int col, const RecordField& f) {
  switch (st.column_type(col)) {
    case SQLITE_NULL: return Json(nullptr);
    case SQLITE_INTEGER: {
      const auto v = st.column_int64(col);
      if (f.shape == json_record::Shape::boolean) return Json(v != 0);
      return Json(v);
    }
    case SQLITE_FLOAT: return Json(st.column_double(col));
    case SQLITE_TEXT: return Json(st.column_text(col));
    default: return fail("holds {}", storage_class(st.column_type(col)));
  }
}

// An enumeration column holds its variant's name as a JSON string; a text
// that names none leaves the field's default.
void read_named(const sqlite::Statement& st, int col, const RecordField& f, ModelRecord& r) {
  if (st.column_type(col) != SQLITE_TEXT) return;
  const auto v = parse_json(st.column_text(col));
  if (!v || !v->is_string()) return;
  const json_record::Document doc = json_record::from_value(*v);
  ModelRecord read = r;
  if (f.read(json_record::Context(doc), doc.root, read)) r = std::move(read);
}

// The row's columns found by their names (`columns[i]` for field i).
Result<ModelRecord> from_row(const sqlite::Statement& st, const std::vector<int>& columns) {
  ModelRecord r;
  const auto fields = record_fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RecordField& f = fields[i];
    // The first field is the key, which names the record in every later fault.
    auto bad = [&](std::string_view why) {
      return i == 0 ? fail("Column {} {}", f.key, why) : fail("Model {}: column {}: {}", r.id, f.key, why);
    };
    if (f.shape == json_record::Shape::named) {
      read_named(st, columns[i], f, r);
      continue;
    }
    auto value = column_json(st, columns[i], f);
    if (!value) return bad(value.error().message());
    const json_record::Document doc = json_record::from_value(*value);
    if (auto read = f.read(json_record::Context(doc), doc.root, r); !read) return bad(read.error());
  }
  return r;
}

// The place of each field's column in the statement's result.
Result<std::vector<int>> field_columns(const sqlite::Statement& st) {
  std::vector<int> out;
  for (const auto& f : record_fields()) {
    int at = -1;
    for (int c = 0; c < st.column_count(); ++c)
      if (st.column_name(c) == f.key) at = c;
    if (at < 0) return fail("The models table has no column {}", f.key);
    out.push_back(at);
  }
  return out;
}

// A field's value bound as its column keeps it: texts as they are, a variant
// as its name in JSON (quotes included), booleans as 0 or 1.
Result<void> bind_field(sqlite::Statement& st, int index, const RecordField& f, const ModelRecord& r) {
  const Json v = f.write(r);
  if (v.is_null()) return st.bind_null(index);
  switch (f.shape) {
    case json_record::Shape::named: return st.bind_text(index, v.dump());
    case json_record::Shape::boolean: return st.bind_int64(index, v.get<bool>() ? 1 : 0);
    case json_record::Shape::real: return st.bind_double(index, v.get<double>());
    case json_record::Shape::integer:
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})
        return fail("Model {}: column {}: {} is too large to store", r.id, f.key, v.get<std::uint64_t>());
      return st.bind_int64(index, v.get<std::int64_t>());
    default: return st.bind_text(index, v.is_string() ? v.get<std::string>() : v.dump());
  }
}

Result<void> set_progress(sqlite3* db, std::string_view sql, std::string_view id, double fraction, ModelStatus status) {
  auto st = sqlite::Statement::prepare(db, sql);
  if (!st) return fail(st.error());
  const std::string status_text = stored_text(status);
  if (auto r = st->bind_double(1, fraction); !r) return r;
  if (auto r = st->bind_text(2, status_text); !r) return r;
  if (auto r = st->bind_text(3, id); !r) return r;
  return st->run();
}

}  // namespace

std::string database_uri(const std::filesystem::path& absolute_path) {
  // An empty authority ("file://" then the absolute path), so a path that
  // starts with "//" is never read as a host name.
  // SQLite reads a URI's path with "/" between folders, and a drive's path
  // as "/C:/...".
  std::string path = platform::path_to_utf8(absolute_path);
  if constexpr (std::filesystem::path::preferred_separator == '\\') std::ranges::replace(path, '\\', '/');
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  return "file://" + text::percent_encode(path, text::kPathKept);
}

Result<ModelRegistry> ModelRegistry::open(const std::filesystem::path& db_path) {
  const std::string native = platform::path_to_utf8(db_path);
  if (!text::is_valid_utf8(native) || native.find('\0') != std::string::npos)
    return fail("Database path is not valid text: {}", text::utf8_lossy(native));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(db_path, ec);
  if (ec) return fail("{}: {}", ec.message(), native);
  // A "file:" URI of our own making: a folder named like a URI, or holding
  // "?" or "#", is never read as options (a read-only mode, another VFS).
  const std::string uri = database_uri(absolute);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, kOpenFlags, nullptr);
  sqlite::DatabaseHandle db(raw);  // SQLite hands out a handle even when the open fails
  if (rc != SQLITE_OK) {
    std::string message = sqlite::error_text(db.get());
    if ((rc & 0xFF) == SQLITE_CANTOPEN) return fail("{}: {}", message, native);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (auto r = sqlite::execute_batch(db.get(), kSchema); !r) return fail(r.error());
  return ModelRegistry(std::move(db));
}

Result<std::vector<ModelRecord>> ModelRegistry::list() {
  auto st = sqlite::Statement::prepare(db_.get(), list_sql());
  if (!st) return fail(st.error());
  auto columns = field_columns(*st);
  if (!columns) return fail(columns.error());
  std::vector<ModelRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto record = from_row(*st, *columns);
    if (!record) return fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::optional<ModelRecord>> ModelRegistry::get(std::string_view id) {
  auto all = list();
  if (!all) return fail(all.error());
  for (auto& r : *all)
    if (r.id == id) return std::optional<ModelRecord>(std::move(r));
  return std::optional<ModelRecord>{};
}

Result<void> ModelRegistry::upsert(const ModelRecord& record) {
  auto st = sqlite::Statement::prepare(db_.get(), upsert_sql());
  if (!st) return fail(st.error());
  const auto fields = record_fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (auto r = bind_field(*st, static_cast<int>(i + 1), fields[i], record); !r) return r;
  return st->run();
}

Result<void> ModelRegistry::update_progress(std::string_view id, double fraction) {
  // A NaN compares false and so counts as not done.
  const auto status = fraction >= 1.0 ? ModelStatus::available : ModelStatus::downloading;
  return set_progress(db_.get(), kProgress, id, fraction, status);
}

Result<void> ModelRegistry::mark_failed(std::string_view id) {
  return set_progress(db_.get(), kFailed, id, -1.0, ModelStatus::error);
}

Result<void> ModelRegistry::mark_deleted(std::string_view id) {
  auto st = sqlite::Statement::prepare(db_.get(), kDelete);
  if (!st) return fail(st.error());
  if (auto r = st->bind_text(1, id); !r) return r;
  return st->run();
}

}  // namespace tv::models
