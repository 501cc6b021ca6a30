#include "core/channels/transport_websocket/chat_release.h"

#include "core/channels/key_pair.h"
#include "core/log/log.h"

namespace qb::channels::transport_websocket {

namespace {

void log_release(std::string_view event, const RouteKey& route, std::string_view thread_id,
                 log::Field more = {}) {
  log::Field route_field{"route", key_pair::to_string(route)};
  log::Field thread_field{"thread", std::string(thread_id)};
  if (more.key.empty()) {
    log::write(log::Level::Info, kChatLogTarget, event, {route_field, thread_field});
  } else {
    log::write(log::Level::Info, kChatLogTarget, event, {route_field, thread_field, more});
  }
}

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
// use; logged either way.
boost::asio::awaitable<ChatResult<void>> stop_unless_in_use(
    const ChatServices& services, const workspace::WorkspaceThreadId& thread_id,
    const RouteKey& route) {
  auto in_use = co_await route_in_use(services, thread_id, route);
  if (!in_use) co_return std::unexpected(std::move(in_use.error()));
  if (*in_use) {
    log_release("web chat agent kept for another route", route, thread_id.as_str(),
                {"in_use_by", key_pair::to_string(**in_use)});
    co_return ChatResult<void>{};
  }
  auto registered = co_await services.workspaces->runtime_registry().get(thread_id);
  if (!registered || !*registered) co_return ChatResult<void>{};
  co_await (**registered)->stop();
  log_release("web chat agent stopped", route, thread_id.as_str());
  co_return ChatResult<void>{};
}

}  // namespace

boost::asio::awaitable<ChatResult<void>> detach_chat_route(const ChatServices& services,
                                                           const RouteKey& route,
                                                           std::string_view why) {
  auto attachment = co_await services.workspaces->find_route_attachment(route);
  (void)co_await services.workspaces->detach_route(route);
  auto forgotten = owned(co_await services.web.reset_route(route));
  if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
  if (!attachment || !*attachment) co_return ChatResult<void>{};
  const auto& thread_id = (*attachment)->thread_id;
  log_release("web chat route detached", route, thread_id.as_str(), {"reason", std::string(why)});
  // An agent left running on the thread would serve no route: it goes unless another route
  // still talks to it.
  auto registered = co_await services.workspaces->runtime_registry().get(thread_id);
  if (!registered || !*registered || !(**registered)->status().live_host)
    co_return ChatResult<void>{};
  co_return co_await stop_unless_in_use(services, thread_id, route);
}

boost::asio::awaitable<ChatResult<void>> release_chat_agent(const ChatServices& services,
                                                            const RouteKey& route) {
  auto subscribed = owned(co_await services.web.has_subscribers(route));
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  if (*subscribed) co_return ChatResult<void>{};
  auto runtime = co_await services.workspaces->runtime_for_route(route);
  if (!runtime || !*runtime) co_return ChatResult<void>{};
  const auto status = (**runtime)->status();
  if (status.busy) {
    auto asked = owned(co_await services.web.release_after_turn(route));
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    log_release("web chat agent released when its turn ends", route, status.thread_id.as_str());
    co_return ChatResult<void>{};
  }
  co_return co_await stop_unless_in_use(services, status.thread_id, route);
}

boost::asio::awaitable<void> run_releases(rt::Receiver<RouteKey> routes, ChatServices services) {
  while (auto route = co_await routes.recv()) {
    auto released = co_await release_chat_agent(services, *route);
    if (!released) break;  // the owner is gone
  }
}

}  // namespace qb::channels::transport_websocket
