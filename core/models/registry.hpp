#pragma once
// The model registry: one SQLite connection to the database at the root of
// the models folder. A command opens one when it needs it and drops it when it
// ends; the connection is never shared between threads, and nothing is cached
// between commands. SQLite's file locks and a busy time-out order concurrent
// commands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/models/model_record.hpp"
#include "core/util/sqlite.hpp"

namespace tv::models {

class ModelRegistry {
 public:
  // Opens (creating the file, not its folder) and creates the tables when
  // they are missing. The path is always taken literally, whatever its
  // characters. A failed open leaves nothing open.
  [[nodiscard]] static Result<ModelRegistry> open(const std::filesystem::path& db_path);

  // Every record not soft-deleted, in the table's own order. One row that
  // cannot be read fails the whole list.
  [[nodiscard]] Result<std::vector<ModelRecord>> list();
  // The listed record with exactly this id.
  [[nodiscard]] Result<std::optional<ModelRecord>> get(std::string_view id);
  // Writes the whole record, replacing any row of the same id.
  [[nodiscard]] Result<void> upsert(const ModelRecord& record);
  // Stores the fraction done; the status becomes available at 1.0 or more,
  // else downloading.
  [[nodiscard]] Result<void> update_progress(std::string_view id, double fraction);
  // A failed download: status error with -1.0, for a record still
  // downloading only. One already soft-deleted (a cancelled download) stays
  // deleted, and one completed meanwhile (found unfinished by another
  // process a moment before its end) stays available.
  [[nodiscard]] Result<void> mark_failed(std::string_view id);
  // Soft delete; an id that no row has is no error.
  [[nodiscard]] Result<void> mark_deleted(std::string_view id);

 private:
  explicit ModelRegistry(sqlite::DatabaseHandle db) : db_(std::move(db)) {}
  sqlite::DatabaseHandle db_;
};

// The form of the path SQLite is given: a "file:" URI with every byte but
// unreserved characters and "/" percent-encoded, so "?", "#" and "%" in a
// folder name are never read as URI syntax.
[[nodiscard]] std::string database_uri(const std::filesystem::path& absolute_path);

}  // namespace tv::models
