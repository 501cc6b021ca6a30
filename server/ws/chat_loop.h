#pragma once

// The life of one accepted /ws/chat connection on the socket: its greeting (the config frame),
// the writer task that owns the sending side, the frame loop that reads the client's frames and
// hands each input to the web channel's side of the connection, and the end of the connection.
// What an input does is the web channel's (core/channels/transport_websocket/chat_connection).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/channels/output.h"
#include "core/channels/transport_websocket/chat_services.h"
#include "core/rt/channel.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"
#include "server/ws/chat_events.h"

namespace qb::server::ws::chat {

// The channel services of a server start as the web channel's chat operations take them.
channels::transport_websocket::ChatServices chat_services(const web_server::WebServerState& state);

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
