#pragma once
// The thread store: workspace-threads.jsonl, an append-only log of ThreadEvent lines, and the
// lock that every copy of the store shares. Nothing is cached: a load reads the whole log under
// the lock and folds it, after the lock is released, into a fresh projection.

#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_log.h"
#include "core/workspace/store_errors.h"
#include "core/workspace/threads/events.h"
#include "core/workspace/threads/store_projection.h"

namespace qb::workspace::threads {

// The log's path and its lock; copies share the lock. Build one per log and copy it.
class ThreadStore {
 public:
  explicit ThreadStore(std::filesystem::path path) : log_(std::move(path)) {}

  const std::filesystem::path& path() const { return log_.path(); }
  const storage::jsonl::JsonlLog& log() const { return log_; }

 private:
  storage::jsonl::JsonlLog log_;
};

namespace store {

using storage::jsonl::JsonlError;

// Appends one line for `event` (copied at the call) under the store's lock.
boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const ThreadStore& store,
                                                                     const ThreadEvent& event);

// Every event of the log in file order. A missing file has none; the first line that cannot be
// read fails the whole load with its line number.
boost::asio::awaitable<std::expected<std::vector<ThreadEvent>, JsonlError>> load_events(
    ThreadStore store);

// The projection of the whole log, or the read error or the first refused event.
boost::asio::awaitable<std::expected<ThreadProjection, ThreadLoadError>> load_projection(
    ThreadStore store);

}  // namespace store
}  // namespace qb::workspace::threads
