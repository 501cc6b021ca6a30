#pragma once

// What a bound chat socket shares with /ws/chat. A bound socket's route is fixed by the server
// (a preview page's chat), so its client may only talk, cancel and answer permission requests:
// the agent and routing options of a message are dropped and mode, config and resume frames are
// ignored. Both kinds of socket deliver permission answers the same way, exactly once.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/web_server/state.h"
#include "server/ws/chat_input.h"

namespace qb::server::ws::chat::bound {

struct BoundInput {
  struct Message {
    WebChannelMessage message;  // never with an agent
  };
  struct Cancel {
    RouteKey route;
  };
  using PermissionResponse = WebInput::PermissionResponse;
  std::variant<Message, Cancel, PermissionResponse> kind;
};

// One frame of a bound socket; nothing for an unusable frame and for the frame types a bound
// socket does not accept.
std::optional<BoundInput> parse_frame(const RouteKey& route, std::string_view sender,
                                      std::string_view frame);

// Takes the route's pending permission request `request_id` and hands the answer to the plugin
// host. "permission request is not pending for this route" when it is not pending (also for a
// second answer), "plugin host is shut down" when the host has stopped, else the host's own
// refusal. A web channel owner that is gone ends the caller (OwnerGone).
boost::asio::awaitable<std::expected<void, std::string>> respond_permission(
    const PermissionOutcome& outcome, const web_server::WebServerState& state,
    const RouteKey& route, std::string request_id);

}  // namespace qb::server::ws::chat::bound
