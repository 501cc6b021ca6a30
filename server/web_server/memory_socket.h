#pragma once

// Two connected in-memory websockets, for tests of websocket sessions: what one side sends the
// other receives, in order; closing one side (or dropping it) ends the other's receive.

#include <memory>
#include <utility>

#include "server/web_server/http.h"

namespace qb::server::web_server {

// {server side, client side}.
std::pair<std::shared_ptr<WebSocket>, std::shared_ptr<WebSocket>> memory_socket_pair();

}  // namespace qb::server::web_server
