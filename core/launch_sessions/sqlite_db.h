#pragma once

// Read-only access to another program's SQLite database: opened read-only without the mutex
// (never created, never written) with a busy time-out, fixed statements with bound text
// parameters, and typed column reads that refuse what does not convert.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::launch_sessions::sqlite {

class Statement;

class Database {
 public:
  // Opens `file` with SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX and sets the busy time-out;
  // none when it cannot be opened (a missing file included).
  static std::optional<Database> open_read_only(const std::filesystem::path& file,
                                                std::chrono::milliseconds busy_timeout);

  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  // Prepares `sql` and binds `text` as ?1; none when either fails.
  std::optional<Statement> prepare_with_text(std::string_view sql, std::string_view text);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  enum class Step { Row, Done, Error };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Step step();

  // Column readers: none when the column is not of that type (or is not valid UTF-8 text).
  std::optional<std::string> text(int column) const;
  // Text, or an absent value for NULL; none (outer) for any other type.
  std::optional<std::optional<std::string>> optional_text(int column) const;
  std::optional<std::int64_t> integer(int column) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace qb::launch_sessions::sqlite
