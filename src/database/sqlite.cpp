/*
 * Implements the statement wrapper and the transaction guard. A Statement is prepared once, bound,
 * stepped and read column by column, and each reader refuses any stored type other than the one
 * asked for. A Transaction pairs BEGIN DEFERRED with COMMIT, or with a rollback when it is
 * destroyed.
 */
#include "database/sqlite.hpp"

#include <climits>
#include <optional>

#include "platform/system/utf8.hpp"

namespace kelm::database::sqlite {

Statement::Statement(sqlite3* db, std::string_view sql) {
  // sqlite3_prepare_v2 takes the SQL length as an int, so longer SQL leaves the statement invalid
  // without calling it.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // The handle is owned before the checks, so a statement that was prepared despite an error code,
  // or that left text in tail (such as a second statement), is still finalized by the reset.
  stmt_.reset(raw);
  if (rc != SQLITE_OK || raw == nullptr || tail != sql.data() + sql.size()) stmt_.reset();
}

bool Statement::bind_text(int index, std::string_view text) {
  return ok() &&
         sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A null pointer would bind NULL, not an empty blob.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  return ok() && sqlite3_bind_blob64(stmt_.get(), index, p, bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

int Statement::step() {
  if (!ok()) return SQLITE_MISUSE;
  return sqlite3_step(stmt_.get());
}

bool Statement::column_text(int col, std::string& out) const {
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  int n = sqlite3_column_bytes(stmt_.get(), col);
  // An empty value may come back as a null pointer, which is read as an empty string; a null
  // pointer with a nonzero length is refused.
  if (p == nullptr && n != 0) return false;
  std::string_view v(p ? p : "", static_cast<std::size_t>(n));
  if (!platform::system::is_valid_utf8(v)) return false;
  out.assign(v);
  return true;
}

bool Statement::column_optional_text(int col, std::optional<std::string>& out) const {
  // Only SQL NULL reads as absent; an integer or blob still fails through column_text.
  if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string s;
  if (!column_text(col, s)) return false;
  out = std::move(s);
  return true;
}

bool Statement::column_blob(int col, std::vector<std::uint8_t>& out) const {
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_BLOB) return false;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), col));
  int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr && n != 0) return false;
  // With a null pointer and zero length this yields an empty vector.
  out.assign(p, p + n);
  return true;
}

bool Statement::column_int(int col, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(stmt_.get(), col);
  return true;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Transaction::~Transaction() {
  if (open_) exec(db_, "ROLLBACK");
}

bool Transaction::begin() {
  open_ = exec(db_, "BEGIN DEFERRED");
  return open_;
}

bool Transaction::commit() {
  // A failed COMMIT leaves open_ set, so the destructor still issues ROLLBACK.
  if (!open_ || !exec(db_, "COMMIT")) return false;
  open_ = false;
  return true;
}

}  // namespace kelm::database::sqlite
