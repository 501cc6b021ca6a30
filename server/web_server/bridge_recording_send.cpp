#include "server/web_server/bridge_recording_send.h"

#include <utility>

namespace qb::server::web_server {

boost::asio::awaitable<bool> send_frame(std::shared_ptr<WebSocket> socket, bool binary,
                                        std::string data) {
  // The message is a plain local of this frame and leaves it by move: g++ 12 mishandles a
  // message built in a nested block or a braced temporary of a co_await expression, and a short
  // (inline) text then still points into the old coroutine frame.
  WsMessage message;
  message.binary = binary;
  message.data = std::move(data);
  const bool sent = co_await socket->send(std::move(message));
  co_return sent;
}

}  // namespace qb::server::web_server
