#include "core/channels/transport_websocket/chat_release.h"

#include <boost/asio/this_coro.hpp>

#include <unordered_map>

#include "core/channels/key_pair.h"
#include "core/log/log.h"
#include "core/rt/task.h"

namespace qb::channels::transport_websocket {

namespace {

using workspace::threads::attachment::RouteKeyHash;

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

// The release of release_chat_agent when the thread runs no prompt: true when it is done (the
// agent stopped or kept), false while the thread runs one.
boost::asio::awaitable<ChatResult<bool>> release_unless_busy(const ChatServices& services,
                                                             const RouteKey& route) {
  auto subscribed = owned(co_await services.web.has_subscribers(route));
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  if (*subscribed) co_return true;
  auto runtime = co_await services.workspaces->runtime_for_route(route);
  if (!runtime || !*runtime) co_return true;
  const auto status = (**runtime)->status();
  if (!status.busy) {
    auto stopped = co_await stop_unless_in_use(services, status.thread_id, route);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return true;
  }
  auto in_use = co_await route_in_use(services, status.thread_id, route);
  if (!in_use) co_return std::unexpected(std::move(in_use.error()));
  if (*in_use) {
    log_release("web chat agent kept for another route", route, status.thread_id.as_str(),
                {"in_use_by", key_pair::to_string(**in_use)});
    co_return true;
  }
  log_release("web chat agent released once its prompt ends", route, status.thread_id.as_str());
  co_return false;
}

// Waits until the route's thread runs no prompt, then releases the route's agent; again while a
// prompt runs by then.
boost::asio::awaitable<void> release_once_idle(ChatServices services, RouteKey route) {
  for (;;) {
    auto runtime = co_await services.workspaces->runtime_for_route(route);
    if (!runtime || !*runtime) co_return;
    if (!co_await (**runtime)->wait_idle()) co_return;
    auto released = co_await release_unless_busy(services, route);
    if (!released || *released) co_return;
  }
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
  auto released = co_await release_unless_busy(services, route);
  if (!released) co_return std::unexpected(std::move(released.error()));
  if (*released) co_return ChatResult<void>{};
  co_return owned(co_await services.web.release_when_idle(route));
}

boost::asio::awaitable<void> run_releases(rt::Receiver<RouteKey> routes, ChatServices services) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One wait per route; the loop's end (an abort at the stop among them) aborts them all.
  struct Waits {
    std::unordered_map<RouteKey, rt::JoinHandle<void>, RouteKeyHash> of;
    ~Waits() {
      for (auto& [route, wait] : of) wait.abort();
    }
  } waits;
  while (auto route = co_await routes.recv()) {
    std::erase_if(waits.of, [](const auto& entry) { return entry.second.is_finished(); });
    if (waits.of.contains(*route)) continue;
    auto wait = rt::spawn(ex, release_once_idle(services, *route));
    waits.of.emplace(std::move(*route), std::move(wait));
  }
}

}  // namespace qb::channels::transport_websocket
