/*
 * Gives the thread log its typed operations: appending an event, reading the raw events, and
 * copying the projection or one thread out of it. Appends and projection reads hand the store the
 * same fold, so both follow one set of rules; load_events goes to the log itself and applies none
 * of them.
 */
#include "core/workspace/threads/store.h"

#include <utility>

namespace qb::workspace::threads::store {
namespace {

std::expected<void, ThreadStoreError> fold(ThreadProjection& projection, const ThreadEvent& event) {
  return apply_event(projection, event);
}

}  // namespace

boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const ThreadStore& store,
                                                                     const ThreadEvent& event) {
  return store.append(event, fold);
}

boost::asio::awaitable<std::expected<std::vector<ThreadEvent>, JsonlError>> load_events(
    ThreadStore store) {
  co_return co_await store.log().read_events<ThreadEvent>();
}

boost::asio::awaitable<std::expected<ThreadProjection, ThreadLoadError>> load_projection(
    ThreadStore store) {
  // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto copy = [](const ThreadProjection& p) { return p; };
  auto reading = store.read(fold, std::move(copy));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(ThreadLoadError{std::move(loaded.error())});
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::expected<std::optional<ThreadRecord>, ThreadLoadError>> load_thread(
    ThreadStore store, WorkspaceThreadId thread_id) {
  auto find = [thread_id = std::move(thread_id)](const ThreadProjection& p) {
    const ThreadRecord* found = find_thread(p, thread_id);
    // A copy leaves this lambda, not the pointer, because the pointer refers into the projection
    // the store shares. An unknown id gives an empty optional, not an error.
    return found ? std::optional<ThreadRecord>(*found) : std::nullopt;
  };
  auto reading = store.read(fold, std::move(find));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(ThreadLoadError{std::move(loaded.error())});
  co_return std::move(*loaded);
}

}  // namespace qb::workspace::threads::store
