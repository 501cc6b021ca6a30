#pragma once

// The frames of a bound chat socket. A bound socket's route is fixed by the server (a preview
// page's chat), so its client may only talk, cancel and answer permission requests: the agent
// and routing options of a message are dropped and mode, config and resume frames are ignored.

#include <optional>
#include <string_view>

#include "server/ws/chat_input.h"

namespace qb::server::ws::chat::bound {

using channels::transport_websocket::BoundInput;

// One frame of a bound socket; nothing for an unusable frame and for the frame types a bound
// socket does not accept.
std::optional<BoundInput> parse_frame(const RouteKey& route, std::string_view sender,
                                      std::string_view frame);

}  // namespace qb::server::ws::chat::bound
