#include "core/workspace/threads/store.h"

#include <utility>

namespace qb::workspace::threads::store {
namespace {

auto fold = [](ThreadProjection& projection, const ThreadEvent& event) {
  return apply_event(projection, event);
};

// Brings the shared projection up to the file; runs under the log's lock.
std::expected<void, ThreadLoadError> refresh(const ThreadStore& store) {
  auto refreshed = store.cache()->refresh(store.path(), fold);
  if (!refreshed) return std::unexpected(ThreadLoadError{std::move(refreshed.error())});
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const ThreadStore& store,
                                                                     const ThreadEvent& event) {
  return store.log().run_locked([store, event]() -> std::expected<void, JsonlError> {
    auto appended = storage::jsonl::append_event(store.path(), event);
    // A log that does not fold stays as it is; its next load reports why.
    if (appended) (void)refresh(store);
    return appended;
  });
}

boost::asio::awaitable<std::expected<std::vector<ThreadEvent>, JsonlError>> load_events(
    ThreadStore store) {
  co_return co_await store.log().read_events<ThreadEvent>();
}

boost::asio::awaitable<std::expected<ThreadProjection, ThreadLoadError>> load_projection(
    ThreadStore store) {
  return store.log().run_locked([store]() -> std::expected<ThreadProjection, ThreadLoadError> {
    if (auto refreshed = refresh(store); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
    return store.cache()->projection();
  });
}

boost::asio::awaitable<std::expected<std::optional<ThreadRecord>, ThreadLoadError>> load_thread(
    ThreadStore store, WorkspaceThreadId thread_id) {
  using Result = std::expected<std::optional<ThreadRecord>, ThreadLoadError>;
  return store.log().run_locked([store, thread_id = std::move(thread_id)]() -> Result {
    if (auto refreshed = refresh(store); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
    const ThreadRecord* found = find_thread(store.cache()->projection(), thread_id);
    return found ? std::optional<ThreadRecord>(*found) : std::nullopt;
  });
}

}  // namespace qb::workspace::threads::store
