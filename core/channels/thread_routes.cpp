/*
 * Looks up a thread's routes through the workspace manager and tells web and terminal routes from
 * others.
 */
#include "core/channels/thread_routes.h"

namespace qb::channels {

boost::asio::awaitable<std::optional<std::expected<std::vector<RouteKey>, std::string>>>
visible_thread_routes(const ManagerRef& manager, const workspace::WorkspaceThreadId& thread_id) {
  using Found = std::expected<std::vector<RouteKey>, std::string>;
  // The strong reference keeps the manager alive across the await below and is released when the
  // lookup ends.
  auto live = manager.lock();
  if (!live) co_return std::nullopt;
  auto listing = live->routes_for_thread(thread_id);
  auto routes = co_await std::move(listing);
  if (!routes) co_return Found(std::unexpected(routes.error().chained()));
  co_return Found(std::move(*routes));
}

bool is_web_route(const RouteKey& route) {
  return route.channel_kind == "web" || route.channel_kind == "tui";
}

}  // namespace qb::channels
