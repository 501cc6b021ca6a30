#pragma once
// A projection of a JSONL log kept in memory and brought up to date from the lines added since
// the last read, instead of folding the whole log again. The log stays the source of truth: each
// refresh reads what was appended (by this process or another) and notices a file that was
// replaced or rewritten, which is then folded again from its start.
//
// Not synchronised: the owner serialises refreshes and reads (the stores hold their log's lock).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json/record.h"
#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_file.h"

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

}  // namespace qb::storage::jsonl
