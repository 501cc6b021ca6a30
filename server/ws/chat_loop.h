#pragma once

// The life of one accepted /ws/chat connection: its set-up (subscription to its route, the
// config frame), the writer task that owns the sending side, the frame loop that carries out the
// client's inputs one at a time, and the release of what the connection held when it ends.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/channels/output.h"
#include "core/rt/channel.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"
#include "server/ws/chat_events.h"

namespace qb::server::ws::chat {

// Sends one frame as a text message; false only when the socket refused it (a frame that cannot
// be written is logged and skipped).
boost::asio::awaitable<bool> send_json(web_server::WebSocket& socket, const ChatEvent& event);

// The writer: sends the items of both queues as they come (no priority between the queues, each
// in its own order) until both are closed or a send fails; then closes both.
boost::asio::awaitable<void> run_writer(rt::Receiver<channels::ChannelOutput> events,
                                        rt::Receiver<ChatEvent> direct,
                                        std::shared_ptr<web_server::WebSocket> socket);

// Runs the connection to its end.
boost::asio::awaitable<void> handle_socket(std::shared_ptr<web_server::WebSocket> socket,
                                           web_server::WebServerState state,
                                           std::string client_kind, std::string user_id,
                                           std::optional<std::string> chat_id);

}  // namespace qb::server::ws::chat
