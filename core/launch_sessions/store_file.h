#pragma once

// The file handling shared by the two session stores (launch-sessions.json and
// launch-session-archive.json): reading a whole store, and the locked read-modify-write that
// replaces it atomically.
//
// A writer holds, in this order, the store's process-wide mutex (taken by the caller) and an
// exclusive lock on "<file>.lock" beside the store, so writers of other processes (the desktop
// app and the launcher) never interleave either. Readers only take the process-wide mutex: the
// file is only ever replaced by a rename, so a reader sees a whole old or a whole new file.
//
// A store file that exists but cannot be used (not UTF-8, not the store's record) reads as
// empty. Before a writer replaces such a file it moves it aside to
// "<file>.corrupt-<unix seconds>-<8 hex digits>" and logs a warning, so that nothing the user
// had is overwritten silently. A file that cannot be read at all (too many open files, an I/O
// error, a folder in its place) also reads as empty, but a writer fails with
// "failed to read <noun>: <OS error>" and leaves it where it is: the fault may pass, and the
// history must not disappear behind a backup because of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/platform/files.h"

namespace qb::launch_sessions::detail {

// Names of one store: its file and the noun used in error texts ("launch session store").
struct StoreFile {
  std::filesystem::path path;
  std::string_view noun;
};

// Seconds since the Unix epoch from the system clock; 0 for a clock set before 1970.
std::uint64_t now_secs();

// Why a store file that exists gives no record.
class StoreReadError {
 public:
  enum class Kind {
    Io,        // the file could not be read: the message is the operating system's error
    Unusable,  // the file was read but is not UTF-8 or not the store's record
  };
  StoreReadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& chained() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};
static_assert(errors::Error<StoreReadError>);

// The text of the store file: none when it is missing, Io when it cannot be read, Unusable when
// it is not UTF-8.
std::expected<std::optional<std::string>, StoreReadError> read_store_text(
    const std::filesystem::path& path);

// "failed to read <noun>: <text>".
std::string read_failure(const StoreFile& store, const StoreReadError& error);

// The record of a store file: none when missing, an error when the file exists but does not
// give a T (Unusable for a record that does not parse).
template <class T>
std::expected<std::optional<T>, StoreReadError> read_store(const std::filesystem::path& path) {
  auto text = read_store_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>{};
  auto record = json::read_record<T>(**text);
  if (!record) {
    return std::unexpected(
        StoreReadError{StoreReadError::Kind::Unusable, record.error().message()});
  }
  return std::optional<T>{std::move(*record)};
}

// The record of the store, or a default T when the file is missing or unusable. Never fails.
template <class T>
T load_or_default(const std::filesystem::path& path) {
  auto record = read_store<T>(path);
  if (!record || !*record) return T{};
  return std::move(**record);
}

// Creates the store's folder (the data directory) and its missing ancestors private, with
// fs::create_private_dirs.
// Error: "failed to create <noun> dir: <OS error>".
std::expected<void, std::string> create_store_dir(const StoreFile& store);

// Creates the folder and takes the exclusive lock on "<file>.lock". Errors: that of
// create_store_dir, or "failed to lock <noun>: <OS error>".
std::expected<platform::FileLock, std::string> lock_store(const StoreFile& store);

// Renames an unusable store file to a unique "<file>.corrupt-..." sibling and logs a warning
// with `reason`. Error: "failed to write <noun>: ..." when the rename fails or no random name
// can be made.
std::expected<void, std::string> move_aside(const StoreFile& store, std::string_view reason);

// The record of the store for a writer that holds the lock: a default T when the file is
// missing; when the file exists but is unusable, it is moved aside first. A file that cannot be
// read fails with read_failure and stays in place.
template <class T>
std::expected<T, std::string> load_for_update(const StoreFile& store) {
  auto record = read_store<T>(store.path);
  if (record) return *record ? std::move(**record) : T{};
  if (record.error().kind() == StoreReadError::Kind::Io) {
    return std::unexpected(read_failure(store, record.error()));
  }
  if (auto moved = move_aside(store, record.error().message()); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return T{};
}

// Writes `value` in the pretty form (no final line feed) through a temporary sibling and a
// rename. Errors: "failed to serialize <noun>: ..." and "failed to write <noun>: ...".
std::expected<void, std::string> write_store(const StoreFile& store, const json::Json& value);

// write_store of the record's JSON form.
template <class T>
std::expected<void, std::string> write_record(const StoreFile& store, const T& value) {
  json::Json doc;
  try {
    doc = json::to_json(value);
  } catch (const std::exception& e) {
    return std::unexpected("failed to serialize " + std::string(store.noun) + ": " + e.what());
  }
  return write_store(store, doc);
}

}  // namespace qb::launch_sessions::detail
