#pragma once

// The terminal stream of a PTY session: GET /ws?session_id=<uuid> replays the session's
// scrollback (one binary frame), sends its run state once (a text frame), then forwards each
// output chunk as a binary frame and writes the client's frames to the terminal. A text frame
// that is a resize message ({"type":"resize","cols":C,"rows":R}, or the array
// ["resize",C,R]) resizes the terminal instead; one that claims to be a resize but does not read
// as one is dropped with a warning, never typed. A client that falls behind gets the whole
// scrollback again in place of the chunks it missed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/pty/manager.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::ws::pty {

inline constexpr std::string_view kSessionNotFound = "Session not found";
inline constexpr std::string_view kMissingSessionId = "Missing or invalid session_id";

// GET /ws.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

// What a client's text frame asks for.
struct TextFrame {
  enum class Kind : std::uint8_t { Keys, Resize, MalformedResize };
  Kind kind = Kind::Keys;
  ::qb::pty::TermSize size;  // for Resize
};
TextFrame classify_text_frame(std::string_view text);

// Attaches the socket to the session until either side ends.
boost::asio::awaitable<void> handle_socket(std::shared_ptr<web_server::WebSocket> socket,
                                           ::qb::pty::SessionId id,
                                           std::shared_ptr<::qb::pty::PtyManager> manager);

}  // namespace qb::server::ws::pty
