#pragma once

// The chat socket of the browser and terminal chats. One connection is one subscriber of one
// conversation route of the web channel ("web" or "tui", the client's chat id): the route's
// output reaches it as ChatEvent frames, and what it sends goes into the prompt road like any
// channel's message.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::ws::chat {

// GET /ws/chat.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

// {client kind, user id} from the "channel" query value (trimmed, exact case): absent or empty
// and "web" give {"web", "web-user"}, "tui" gives {"tui", "tui-user"}; anything else none.
std::optional<std::pair<std::string, std::string>> client_kind(
    const std::optional<std::string>& channel);

// The trimmed "chat_id" query value when it is 1 to 128 ASCII letters, digits, "-" or "_".
std::optional<std::string> valid_chat_id(const std::optional<std::string>& chat_id);

}  // namespace qb::server::ws::chat
