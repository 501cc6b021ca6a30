#include "server/preview/chat.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "core/channels/prompt/ingress.h"
#include "core/log/log.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/util/overloaded.h"
#include "core/workspace/manager/manager.h"
#include "server/ws/chat_actions.h"
#include "server/ws/chat_bound.h"
#include "server/ws/chat_events.h"
#include "server/ws/chat_loop.h"

namespace qb::server::preview::chat {

namespace asio = boost::asio;
namespace wschat = ::qb::server::ws::chat;

namespace {

constexpr std::string_view kLogTarget = "server::preview::chat";
constexpr std::chrono::seconds kUnwindLimit{2};

// Carries this preview's refresh announcements into the socket's direct queue until the
// broadcast closes or the queue does.
asio::awaitable<void> forward_refreshes(rt::BroadcastReceiver<std::string> refreshes,
                                        rt::UnboundedSender<wschat::ChatEvent> direct,
                                        std::string slug) {
  while (true) {
    auto item = co_await refreshes.recv();
    if (!item) {
      if (item.error().kind() == rt::BroadcastError::Kind::Lagged) continue;
      co_return;
    }
    if (*item != slug) continue;
    if (!direct.send(wschat::ChatEvent{wschat::ChatEvent::PreviewRefresh{}})) co_return;
  }
}

// Whether the next prompt starts on another session than the one the web channel remembers.
asio::awaitable<bool> session_changed(const wschat::ChatServices& services, const RouteKey& route) {
  const auto remembered = wschat::must(co_await services.web().session_id(route));
  if (!remembered) co_return false;
  auto runtime = co_await services.workspaces()->runtime_for_route(route);
  if (!runtime || !*runtime) co_return true;
  const auto current = (**runtime)->status().session_id;
  co_return !current || *current != *remembered;
}

asio::awaitable<void> carry_out(const wschat::ChatServices& services, const RouteKey& route,
                                const rt::UnboundedSender<wschat::ChatEvent>& direct,
                                wschat::bound::BoundInput input) {
  if (auto* message = std::get_if<wschat::bound::BoundInput::Message>(&input.kind)) {
    co_await wschat::dispatch_inbound(services, route, std::nullopt);
    const bool changed = co_await session_changed(services, route);
    co_await wschat::submit_prompt(services, message->message, changed);
  } else if (std::holds_alternative<wschat::bound::BoundInput::Cancel>(input.kind)) {
    channels::prompt::ingress::request_cancel(services.state.channels->ingress, route);
  } else if (auto* answer =
                 std::get_if<wschat::bound::BoundInput::PermissionResponse>(&input.kind)) {
    auto answered = co_await wschat::bound::respond_permission(answer->outcome, services.state,
                                                               route, answer->request_id);
    if (!answered) {
      log::write(log::Level::Warn, kLogTarget, "Preview permission response ignored",
                 {{"request_id", answer->request_id}, {"error", answered.error()}});
      (void)direct.send(wschat::ChatEvent{wschat::ChatEvent::Error{
          fmt::format("Permission response for request `{}` was ignored: {}", answer->request_id,
                      answered.error())}});
    }
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<web_server::WebSocket> socket,
                                     web_server::WebServerState state, RouteKey route,
                                     std::string slug) {
  const wschat::ChatServices services{std::move(state)};
  const std::string connection_id = workspace::manager::new_uuid_text();
  auto [event_sender, event_queue] = rt::unbounded_channel<channels::ChannelOutput>();
  auto [direct_sender, direct_queue] = rt::unbounded_channel<wschat::ChatEvent>();
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::JoinHandle<void>> writer;
  std::optional<rt::JoinHandle<void>> refreshes;
  try {
    wschat::must(co_await services.web().subscribe(route, connection_id, event_sender));
    if (services.state.event_broadcast) {
      refreshes = rt::spawn(
          ex, forward_refreshes(services.state.event_broadcast->subscribe(), direct_sender, slug));
    }
    writer =
        rt::spawn(ex, wschat::run_writer(std::move(event_queue), std::move(direct_queue), socket));
    while (auto frame = co_await socket->receive()) {
      if (frame->binary) continue;
      auto input = wschat::bound::parse_frame(route, kSender, frame->data);
      if (!input) continue;
      co_await carry_out(services, route, direct_sender, std::move(*input));
    }
  } catch (const wschat::OwnerGone& gone) {
    log::write(log::Level::Error, kLogTarget, "preview chat connection ended",
               {{"error", gone.text}, {"slug", slug}});
  }
  if (refreshes) refreshes->abort();
  if (writer) {
    writer->abort();
    (void)co_await rt::with_timeout(kUnwindLimit, writer->join());
  }
  (void)co_await services.web().unsubscribe(route, connection_id);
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
  auto opened = co_await site.state.channels->workspaces->open_preview(slug, std::nullopt);
  if (!opened) {
    log::write(log::Level::Warn, kLogTarget, "preview conversation unavailable",
               {{"slug", slug}, {"error", opened.error().chained()}});
    co_return web_server::WsAnswer(web_server::text_response(
        409, "Preview conversation is unavailable. Recreate this Preview from the current task."));
  }
  web_server::WsSession session;
  session.run = [state = site.state, route,
                 slug](std::shared_ptr<web_server::WebSocket> socket) -> asio::awaitable<void> {
    return run_connection(std::move(socket), state, route, slug);
  };
  co_return web_server::WsAnswer(std::move(session));
}

}  // namespace qb::server::preview::chat
