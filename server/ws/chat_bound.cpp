#include "server/ws/chat_bound.h"

#include <utility>

#include "core/channels/transport_websocket/chat_actions.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "server/ws/chat_actions.h"

namespace qb::server::ws::chat::bound {

namespace websocket = channels::transport_websocket;

std::optional<BoundInput> parse_frame(const RouteKey& route, std::string_view sender,
                                      std::string_view frame) {
  std::optional<WebInput> input = parse_web_message(route, sender, frame);
  if (!input) return std::nullopt;
  if (auto* message = std::get_if<WebInput::Message>(&input->kind)) {
    message->message.agent.reset();
    return BoundInput{BoundInput::Message{std::move(message->message)}};
  }
  if (std::holds_alternative<WebInput::Cancel>(input->kind))
    return BoundInput{BoundInput::Cancel{route}};
  if (auto* answer = std::get_if<WebInput::PermissionResponse>(&input->kind))
    return BoundInput{std::move(*answer)};
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> respond_permission(
    const PermissionOutcome& outcome, const web_server::WebServerState& state,
    const RouteKey& route, std::string request_id) {
  auto answered =
      co_await websocket::respond_permission(*state.web_channels, state.channels->plugin_host,
                                             route, std::move(request_id), outcome.to_response());
  if (!answered &&
      (answered.error() == websocket::kOwnerGone || answered.error() == websocket::kOwnerNoReply))
    throw OwnerGone{std::move(answered.error())};
  co_return answered;
}

}  // namespace qb::server::ws::chat::bound
