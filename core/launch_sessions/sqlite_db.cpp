/*
 * Wraps a SQLite connection and its prepared statements in move-only owners that release their
 * handles on destruction. A caller opens a Database, gets a Statement with its text already bound,
 * calls step() until it stops giving Row, and reads columns while on a row. Failures come back as
 * empty optionals or Step::Error, without SQLite's error text.
 */
#include "core/launch_sessions/sqlite_db.h"

#include <utility>

#include "core/text/unicode.h"

namespace qb::launch_sessions::sqlite {

// SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so a Database and its statements
// must not be used from two threads at once.
std::optional<Database> Database::open_read_only(const std::filesystem::path& file,
                                                 std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);  // a handle is returned even on most failures
    return std::nullopt;
  }
  // While another process holds a conflicting lock, SQLite retries for up to this long before it
  // reports SQLITE_BUSY.
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return Database(db);
}

// Clearing the source keeps its destructor from closing the handle a second time.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database::~Database() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so each
  // Statement must be destroyed before its Database.
  if (db_) sqlite3_close(db_);
}

std::optional<Statement> Database::prepare_with_text(std::string_view sql, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a NUL. SQL that holds only blanks
  // or a comment succeeds with a null statement, hence the extra check.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
          SQLITE_OK ||
      raw == nullptr) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  // Taking ownership before the bind lets the early return below finalize the statement.
  Statement stmt(raw);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive this call.
  if (sqlite3_bind_text64(raw, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  return stmt;
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Step Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    // Includes SQLITE_BUSY once the time-out has run out.
    default:
      return Step::Error;
  }
}

std::optional<std::string> Statement::text(int column) const {
  // The type is checked first because sqlite3_column_text would convert a number to text instead
  // of refusing it.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text call, so it is the length of the UTF-8 form; using it keeps any
  // embedded NUL bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!bytes && size != 0) return std::nullopt;
  std::string value(bytes ? bytes : "", static_cast<std::size_t>(size));
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The outer optional says whether the column was acceptable, the inner one whether it held text.
// Callers must test them in that order.
std::optional<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

std::optional<std::int64_t> Statement::integer(int column) const {
  // A REAL such as 5.0 is refused, not rounded.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

}  // namespace qb::launch_sessions::sqlite
