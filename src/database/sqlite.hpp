#pragma once

// Thin RAII layer over the SQLite C API, for the store's own sources.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::database::sqlite {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

// One prepared statement; positional parameters numbered from 1.
class Statement {
 public:
  // An invalid statement (ok() false) when preparation fails or SQL is left over.
  Statement(sqlite3* db, std::string_view sql);

  bool ok() const noexcept { return stmt_ != nullptr; }

  bool bind_text(int index, std::string_view text);
  bool bind_blob(int index, std::span<const std::uint8_t> bytes);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  // Column readers: false unless the column holds exactly that kind of value
  // (text must also be valid UTF-8).
  bool column_text(int col, std::string& out) const;
  bool column_optional_text(int col, std::optional<std::string>& out) const;
  bool column_blob(int col, std::vector<std::uint8_t>& out) const;
  bool column_int(int col, std::int64_t& out) const;

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
};

// Runs one batch of statements without parameters.
bool exec(sqlite3* db, const char* sql);

// Runs one statement that returns no rows; false on any failure.
template <class Bind>
bool run(sqlite3* db, std::string_view sql, Bind&& bind) {
  Statement st(db, sql);
  return st.ok() && bind(st) && st.step() == SQLITE_DONE;
}

// A deferred transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) noexcept : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool begin();
  bool commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace kelm::database::sqlite
