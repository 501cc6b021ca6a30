#include "core/channels/transport_websocket/chat_release.h"

namespace qb::channels::transport_websocket {

namespace {

// The first route of the thread other than `route` that is in use: a channel route other than a
// browser or terminal chat, or such a chat route with a subscriber. None when no route is.
boost::asio::awaitable<ChatResult<std::optional<RouteKey>>> route_in_use(
    const ChatServices& services, const workspace::WorkspaceThreadId& thread_id,
    const RouteKey& route) {
  auto routes = co_await services.workspaces->routes_for_thread(thread_id);
  // A thread whose routes cannot be listed is not released.
  if (!routes) co_return std::optional<RouteKey>(route);
  for (const RouteKey& other : *routes) {
    if (other == route) continue;
    if (!workspace::manager::is_local_ui_channel(other.channel_kind))
      co_return std::optional<RouteKey>(other);
    auto subscribed = owned(co_await services.web.has_subscribers(other));
    if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
    if (*subscribed) co_return std::optional<RouteKey>(other);
  }
  co_return std::optional<RouteKey>();
}

// Stops the registered runtime of the thread's agent unless a route other than `route` is in
// use.
boost::asio::awaitable<ChatResult<void>> stop_unless_in_use(
    const ChatServices& services, const workspace::WorkspaceThreadId& thread_id,
    const RouteKey& route) {
  auto in_use = co_await route_in_use(services, thread_id, route);
  if (!in_use) co_return std::unexpected(std::move(in_use.error()));
  if (*in_use) co_return ChatResult<void>{};
  auto registered = co_await services.workspaces->runtime_registry().get(thread_id);
  if (!registered || !*registered) co_return ChatResult<void>{};
  co_await (**registered)->stop();
  co_return ChatResult<void>{};
}

}  // namespace

boost::asio::awaitable<ChatResult<void>> detach_chat_route(const ChatServices& services,
                                                           const RouteKey& route,
                                                           std::string_view why) {
  (void)why;
  (void)co_await services.workspaces->detach_route(route);
  co_return owned(co_await services.web.reset_route(route));
}

boost::asio::awaitable<ChatResult<void>> release_chat_agent(const ChatServices& services,
                                                            const RouteKey& route) {
  auto subscribed = owned(co_await services.web.has_subscribers(route));
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  if (*subscribed) co_return ChatResult<void>{};
  auto runtime = co_await services.workspaces->runtime_for_route(route);
  if (!runtime || !*runtime) co_return ChatResult<void>{};
  const auto status = (**runtime)->status();
  if (status.busy) co_return ChatResult<void>{};
  co_return co_await stop_unless_in_use(services, status.thread_id, route);
}

}  // namespace qb::channels::transport_websocket
