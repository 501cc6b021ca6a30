#include "core/workspace/threads/store.h"

#include <utility>

namespace qb::workspace::threads::store {

boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const ThreadStore& store,
                                                                     const ThreadEvent& event) {
  return store.log().append_event(event);
}

boost::asio::awaitable<std::expected<std::vector<ThreadEvent>, JsonlError>> load_events(
    ThreadStore store) {
  co_return co_await store.log().read_events<ThreadEvent>();
}

boost::asio::awaitable<std::expected<ThreadProjection, ThreadLoadError>> load_projection(
    ThreadStore store) {
  auto events = co_await load_events(std::move(store));
  if (!events) co_return std::unexpected(ThreadLoadError{std::move(events.error())});
  auto projection = project_events(*events);
  if (!projection) co_return std::unexpected(ThreadLoadError{std::move(projection.error())});
  co_return std::move(*projection);
}

}  // namespace qb::workspace::threads::store
