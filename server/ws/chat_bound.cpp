/*
 * Narrows what parse_web_message understands to the three inputs a bound socket may send, and
 * answers nothing for the rest.
 */
#include "server/ws/chat_bound.h"

#include <utility>

namespace qb::server::ws::chat::bound {

std::optional<BoundInput> parse_frame(const RouteKey& route, std::string_view sender,
                                      std::string_view frame) {
  std::optional<WebInput> input = parse_web_message(route, sender, frame);
  if (!input) return std::nullopt;
  if (auto* message = std::get_if<WebInput::Message>(&input->kind)) {
    // Only the inner message is passed on, so session action, profile and permission mode stay
    // behind; the agent sits inside it and needs clearing.
    message->message.agent.reset();
    return BoundInput{BoundInput::Message{std::move(message->message)}};
  }
  if (std::holds_alternative<WebInput::Cancel>(input->kind))
    return BoundInput{BoundInput::Cancel{route}};
  if (auto* answer = std::get_if<WebInput::PermissionResponse>(&input->kind))
    return BoundInput{std::move(*answer)};
  return std::nullopt;
}

}  // namespace qb::server::ws::chat::bound
