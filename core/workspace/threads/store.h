#pragma once
// The thread store: workspace-threads.jsonl, an append-only log of ThreadEvent lines, the lock
// that every copy of the store shares, and the projection they share. The projection is folded
// once from the whole log and then kept up to date from the lines added since (by appends through
// the store and by anyone else writing the file); a replaced or rewritten file is folded again.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_projection.h"
#include "core/workspace/store_errors.h"
#include "core/workspace/threads/events.h"
#include "core/workspace/threads/store_projection.h"

namespace qb::workspace::threads {

// The log's path, its lock and its projection; copies share both. Build one per log and copy it.
class ThreadStore
    : public storage::jsonl::ProjectedLog<ThreadEvent, ThreadProjection, ThreadStoreError> {
 public:
  using ProjectedLog::ProjectedLog;
};

namespace store {

using storage::jsonl::JsonlError;

// Appends one line for `event` (copied at the call) under the store's lock, and brings the shared
// projection up to date with it.
boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const ThreadStore& store,
                                                                     const ThreadEvent& event);

// Every event of the log in file order. A missing file has none; the first line that cannot be
// read fails the whole load with its line number.
boost::asio::awaitable<std::expected<std::vector<ThreadEvent>, JsonlError>> load_events(
    ThreadStore store);

// The projection of the whole log (a copy), or the read error or the first refused event.
boost::asio::awaitable<std::expected<ThreadProjection, ThreadLoadError>> load_projection(
    ThreadStore store);

// The record of one thread as load_projection would hold it (a copy), without copying the rest.
boost::asio::awaitable<std::expected<std::optional<ThreadRecord>, ThreadLoadError>> load_thread(
    ThreadStore store, WorkspaceThreadId thread_id);

}  // namespace store
}  // namespace qb::workspace::threads
