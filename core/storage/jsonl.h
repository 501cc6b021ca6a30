#pragma once
// Append-only JSONL logs of described records: one record per line, compact JSON followed by one
// line feed, in the order of history. Generic over any record type described for the record
// layer (core/json/record.h).
//
// These functions are synchronous file work; code on the runtime runs them on the blocking pool
// (see JsonlLog in jsonl_log.h for the locked, asynchronous form the stores use).

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_file.h"

namespace qb::storage::jsonl {

namespace detail {

template <class T>
std::expected<std::string, std::string> record_line(const T& record) {
  try {
    return json::write_record_compact(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace detail

// Appends one record as one line, creating the folder and the file when missing. The line goes
// out in one write; a failed write is truncated away. A torn last line left by an interrupted
// append is truncated before the new line is written, so every record starts on its own line.
template <class T>
std::expected<void, JsonlError> append_event(const std::filesystem::path& path, const T& record) {
  if (auto created = detail::create_parent(path); !created) return created;
  auto line = detail::record_line(record);
  if (!line) return std::unexpected(JsonlError{JsonlError::Serialize{std::move(line.error())}});
  return detail::append_line(path, std::move(*line), [](std::string_view text) {
    return json::read_record<T>(text).has_value();
  });
}

// Reads every record in file order. A missing file has none. Blank lines are skipped (but
// counted); CR LF line ends are accepted; a line that cannot be read fails the whole read with
// Deserialize and its line number, except a torn last line (no line feed, not readable), which
// is dropped with a warning.
template <class T>
std::expected<std::vector<T>, JsonlError> read_events(const std::filesystem::path& path) {
  std::vector<T> records;
  auto read = detail::read_lines(path, [&](std::string_view line) -> std::optional<std::string> {
    auto record = json::read_record<T>(line);
    if (!record) return record.error().message();
    records.push_back(std::move(*record));
    return std::nullopt;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return records;
}

// Replaces the file with exactly `records`, through a new temporary sibling
// "<stem>.jsonl.tmp-<uuid>" renamed onto it, then the folder is flushed. On failure the target
// is unchanged and the temporary file is removed.
template <class T>
std::expected<void, JsonlError> rewrite_events(const std::filesystem::path& path,
                                               const std::vector<T>& records) {
  if (auto created = detail::create_parent(path); !created) return created;
  auto temp = detail::temp_path(path);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return detail::rewrite_lines(path, *temp, records.size(),
                               [&](std::size_t i) { return detail::record_line(records[i]); });
}

}  // namespace qb::storage::jsonl
