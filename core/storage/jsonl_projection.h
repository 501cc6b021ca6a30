#pragma once
// A projection of a JSONL log kept in memory and brought up to date from the lines added since
// the last read, instead of folding the whole log again. The log stays the source of truth: each
// refresh reads what was appended (by this process or another) and notices a file that was
// replaced or rewritten, which is then folded again from its start.
//
// Not synchronised: the owner serialises refreshes and reads (the stores hold their log's lock).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/record.h"
#include "core/storage/jsonl.h"
#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_file.h"
#include "core/storage/jsonl_log.h"

namespace qb::storage::jsonl {

// Record: a described record type; Projection: default-constructible; ApplyError: the error of
// Apply, a callable (Projection&, const Record&) -> std::expected<void, ApplyError> that leaves the
// projection as it was when it refuses a record.
template <class Record, class Projection, class ApplyError>
class CachedProjection {
 public:
  using RefreshError = std::variant<JsonlError, ApplyError>;

  // Folds the lines added since the last refresh. A line that cannot be read or a record that is
  // refused fails the refresh, and every later one, until the file changes, with the error a fold
  // of the whole file would give (an unreadable line anywhere after a refused record wins, as a
  // whole read fails before folding).
  template <class Apply>
  std::expected<void, RefreshError> refresh(const std::filesystem::path& path, Apply&& apply) {
    std::optional<ApplyError> refused;
    auto read = detail::read_tail(
        path, position_, [this] { projection_ = Projection{}; },
        [&](std::string_view line) -> std::expected<bool, std::string> {
          auto record = json::read_record<Record>(line);
          if (!record) return std::unexpected(record.error().message());
          auto applied = apply(projection_, *record);
          if (applied) return true;
          refused = std::move(applied.error());
          return false;
        });
    if (!read)
      return std::unexpected(RefreshError(std::in_place_index<0>, std::move(read.error())));
    if (!refused) return {};
    // A whole read fails on an unreadable line before anything is folded: so does this one.
    detail::TailPosition rest = position_;
    auto later = detail::read_tail(
        path, rest, [] {},
        [](std::string_view line) -> std::expected<bool, std::string> {
          auto record = json::read_record<Record>(line);
          if (!record) return std::unexpected(record.error().message());
          return true;
        });
    if (!later)
      return std::unexpected(RefreshError(std::in_place_index<0>, std::move(later.error())));
    return std::unexpected(RefreshError(std::in_place_index<1>, std::move(*refused)));
  }

  // The projection as of the last refresh.
  const Projection& projection() const { return projection_; }

 private:
  detail::TailPosition position_;
  Projection projection_{};
};

// A log handle (JsonlLog) with the projection of the log that every copy shares. The projection
// is read and changed only under the log's lock, on the blocking pool.
template <class Record, class Projection, class ApplyError>
class ProjectedLog {
 public:
  using Cache = CachedProjection<Record, Projection, ApplyError>;
  using RefreshError = typename Cache::RefreshError;

  explicit ProjectedLog(std::filesystem::path path)
      : log_(std::move(path)), cache_(std::make_shared<Cache>()) {}

  const std::filesystem::path& path() const { return log_.path(); }
  const JsonlLog& log() const { return log_; }

  // Appends one line for `record`, then folds what was added into the projection with `apply`.
  // A log that does not fold is left as it is: the next read reports why.
  template <class Apply>
  boost::asio::awaitable<std::expected<void, JsonlError>> append(Record record, Apply apply) const {
    return log_.run_locked([path = path(), record = std::move(record), cache = cache_,
                            apply = std::move(apply)]() -> std::expected<void, JsonlError> {
      auto appended = append_event(path, record);
      if (appended) (void)cache->refresh(path, apply);
      return appended;
    });
  }

  // What `read` makes of the projection brought up to the file with `apply`, or why the file
  // does not fold.
  template <class Apply, class Read>
  boost::asio::awaitable<
      std::expected<std::invoke_result_t<Read&, const Projection&>, RefreshError>>
  read(Apply apply, Read read) const {
    using Result = std::expected<std::invoke_result_t<Read&, const Projection&>, RefreshError>;
    return log_.run_locked([path = path(), cache = cache_, apply = std::move(apply),
                            read = std::move(read)]() mutable -> Result {
      auto refreshed = cache->refresh(path, apply);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      return read(cache->projection());
    });
  }

 private:
  JsonlLog log_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace qb::storage::jsonl
