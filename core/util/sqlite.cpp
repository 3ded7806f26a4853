#include "core/util/sqlite.hpp"

#include <limits>

namespace tv::sqlite {

std::string error_text(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? std::string(m) : std::string(sqlite3_errstr(SQLITE_NOMEM));
}

Result<void> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? std::string(message) : error_text(db);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("statement too long");
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementHandle owned(raw);
  if (rc != SQLITE_OK) return fail(error_text(db));
  if (!owned) return fail("empty statement");
  return Statement(db, std::move(owned));
}

Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(error_text(db_));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("string or blob too big");
  return check(sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_.get(), index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_.get(), index, value));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

std::string Statement::column_text(int index) const {
  const auto* p = sqlite3_column_text(stmt_.get(), index);
  const int n = sqlite3_column_bytes(stmt_.get(), index);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace tv::sqlite
