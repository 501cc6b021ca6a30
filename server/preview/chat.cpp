/*
 * Admits a preview's chat socket and runs it until either side ends. handle_upgrade checks access
 * and opens the conversation while it can still answer with a plain HTTP refusal, then returns a
 * session whose run function starts run_connection. That coroutine subscribes to the web channel,
 * spawns a writer and a refresh forwarder, and reads frames itself. Two queues feed the one
 * writer: channel output arrives on the event queue, while refresh notices and ignored-permission
 * notices arrive on the direct queue. When reading stops, the helper tasks are aborted and the
 * subscription is removed.
 */
#include "server/preview/chat.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_websocket/chat_connection.h"
#include "core/log/log.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/util/overloaded.h"
#include "core/workspace/manager/manager.h"
#include "server/ws/chat_bound.h"
#include "server/ws/chat_events.h"
#include "server/ws/chat_loop.h"

namespace qb::server::preview::chat {

namespace asio = boost::asio;
namespace wschat = ::qb::server::ws::chat;
namespace websocket = ::qb::channels::transport_websocket;

namespace {

constexpr std::string_view kLogTarget = "server::preview::chat";
// Applies to each of the two joins in the teardown separately, so a task that is slow to unwind
// cannot hold the connection's end open for long.
constexpr std::chrono::seconds kUnwindLimit{2};

// Carries this preview's refresh announcements into the socket's direct queue until the
// broadcast closes or the queue does.
asio::awaitable<void> forward_refreshes(rt::BroadcastReceiver<std::string> refreshes,
                                        rt::UnboundedSender<wschat::ChatEvent> direct,
                                        std::string slug) {
  while (true) {
    auto item = co_await refreshes.recv();
    if (!item) {
      // A lagged receiver has missed some announcements but is still subscribed, so it reads on.
      // Any other error ends the task.
      if (item.error().kind() == rt::BroadcastError::Kind::Lagged) continue;
      co_return;
    }
    // The broadcast carries slugs of other previews too; they are skipped here.
    if (*item != slug) continue;
    if (!direct.send(wschat::ChatEvent{wschat::ChatEvent::PreviewRefresh{}})) co_return;
  }
}

// Hands each input of the socket to the web channel, one at a time, until the socket ends or
// the owner is gone. A permission answer that did not reach the agent is told to this socket.
asio::awaitable<websocket::ChatResult<void>> read_frames(
    const websocket::ChatServices& services, const RouteKey& route, web_server::WebSocket& socket,
    const rt::UnboundedSender<wschat::ChatEvent>& direct) {
  while (auto frame = co_await socket.receive()) {
    // Binary frames and text that does not parse are dropped without a reply, and the socket stays
    // open.
    if (frame->binary) continue;
    auto input = wschat::bound::parse_frame(route, kSender, frame->data);
    if (!input) continue;
    const auto* answer = std::get_if<websocket::BoundInput::PermissionResponse>(&input->kind);
    // Copied before the input is moved into handle_bound_input, since answer points into it. It
    // stays empty for inputs that are not permission answers.
    const std::string request_id = answer != nullptr ? answer->request_id : std::string();
    auto done = co_await websocket::handle_bound_input(services, route, std::move(*input));
    if (done) continue;
    if (done.error().kind() == websocket::ChatError::Kind::OwnerGone) co_return done;
    log::write(log::Level::Warn, kLogTarget, "Preview permission response ignored",
               {{"request_id", request_id}, {"error", done.error().message()}});
    (void)direct.send(wschat::ChatEvent::permission_ignored(request_id, done.error().message()));
  }
  co_return websocket::ChatResult<void>{};
}

// Parameters are taken by value because this coroutine runs after the upgrade handler has
// returned. read_frames may take references, as it is awaited here and its arguments live in this
// frame.
asio::awaitable<void> run_connection(std::shared_ptr<web_server::WebSocket> socket,
                                     web_server::WebServerState state, RouteKey route,
                                     std::string slug) {
  const websocket::ChatServices services = wschat::chat_services(state);
  // Names this one socket among the route's subscribers; unsubscribe must be given the same id.
  const std::string connection_id = workspace::manager::new_uuid_text();
  auto [event_sender, event_queue] = rt::unbounded_channel<channels::ChannelOutput>();
  auto [direct_sender, direct_queue] = rt::unbounded_channel<wschat::ChatEvent>();
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::JoinHandle<void>> writer;
  std::optional<rt::JoinHandle<void>> refreshes;
  // Subscribing comes before the writer starts. Output that arrives in between waits in the
  // unbounded event queue.
  auto subscribed =
      websocket::owned(co_await services.web.subscribe(route, connection_id, event_sender));
  if (subscribed) {
    // Without a broadcast the chat still works; it just gets no refresh events.
    if (state.event_broadcast) {
      refreshes =
          rt::spawn(ex, forward_refreshes(state.event_broadcast->subscribe(), direct_sender, slug));
    }
    writer =
        rt::spawn(ex, wschat::run_writer(std::move(event_queue), std::move(direct_queue), socket));
    // Reuses the subscription result, so the log below reports either a failed subscribe or a
    // reading loop that ended with an error. A socket that simply closes counts as success.
    subscribed = co_await read_frames(services, route, *socket, direct_sender);
  }
  if (!subscribed)
    log::write(log::Level::Error, kLogTarget, "preview chat connection ended",
               {{"error", subscribed.error().message()}, {"slug", slug}});
  // The tasks are aborted rather than left to see their queues close, because direct_sender lives
  // until this coroutine returns. The unsubscribe further down also runs when the subscribe
  // failed.
  if (refreshes) refreshes->abort();
  if (writer) {
    writer->abort();
    (void)co_await rt::with_timeout(kUnwindLimit, writer->join());
  }
  (void)co_await services.web.unsubscribe(route, connection_id);
  if (refreshes) (void)co_await rt::with_timeout(kUnwindLimit, refreshes->join());
}

}  // namespace

RouteKey preview_route_key(std::string_view slug) {
  return RouteKey{"web", "web", "ws_preview_" + std::string(slug), std::nullopt, std::nullopt};
}

std::variant<RouteKey, web_server::Response> check_access(const PreviewSite& site,
                                                          const web_server::Request& request,
                                                          std::string_view slug) {
  if (!pages_origin_allowed(request, site.origins.pages))
    return web_server::text_response(403, "Preview chat origin is not allowed.");
  if (!is_owner(request))
    return web_server::text_response(401, "Preview owner access is required.");
  // Looked up last, so a caller who is not the owner gets 401 for an unknown slug and for a real
  // one alike.
  if (!site.registry->get_preview(slug))
    return web_server::text_response(404, std::string(kNotFoundText));
  return preview_route_key(slug);
}

asio::awaitable<web_server::WsAnswer> handle_upgrade(const PreviewSite& site,
                                                     web_server::Request& request) {
  const std::string slug(request.param("slug"));
  auto access = check_access(site, request, slug);
  if (auto* refused = std::get_if<web_server::Response>(&access))
    co_return web_server::WsAnswer(std::move(*refused));
  RouteKey route = std::get<RouteKey>(std::move(access));
  if (!site.state.channels || !site.state.web_channels) {
    co_return web_server::WsAnswer(web_server::text_response(
        409, "Preview conversation is unavailable. Recreate this Preview from the current task."));
  }
  // Opened before the session is returned, because a failure can then still be answered with a 409
  // instead of a socket that closes at once.
  auto opened = co_await site.state.channels->workspaces->open_preview(slug, std::nullopt);
  if (!opened) {
    log::write(log::Level::Warn, kLogTarget, "preview conversation unavailable",
               {{"slug", slug}, {"error", opened.error().chained()}});
    co_return web_server::WsAnswer(web_server::text_response(
        409, "Preview conversation is unavailable. Recreate this Preview from the current task."));
  }
  web_server::WsSession session;
  // Captures copies, not site or request, which are references that may be gone when the socket
  // runs. The lambda is no coroutine itself: it passes the copies into run_connection's own
  // parameters, so the coroutine does not depend on the lambda staying alive.
  session.run = [state = site.state, route,
                 slug](std::shared_ptr<web_server::WebSocket> socket) -> asio::awaitable<void> {
    return run_connection(std::move(socket), state, route, slug);
  };
  co_return web_server::WsAnswer(std::move(session));
}

}  // namespace qb::server::preview::chat
