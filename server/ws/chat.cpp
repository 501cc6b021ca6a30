/*
 * Decides whether a chat socket may open, and for which client kind, user and chat. The origin is
 * checked first (403), then the channel (400); an invalid chat id does not refuse the connection
 * but is passed on as none. What was accepted is stored in a session callable, which hands it to
 * the chat loop once the socket exists.
 */
#include "server/ws/chat.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/text/unicode.h"
#include "server/web_server/origin.h"
#include "server/ws/chat_loop.h"

namespace qb::server::ws::chat {

std::optional<std::pair<std::string, std::string>> client_kind(
    const std::optional<std::string>& channel) {
  const std::string_view kind = channel ? text::trim_unicode_whitespace(*channel) : "";
  if (kind.empty() || kind == "web") return std::pair<std::string, std::string>{"web", "web-user"};
  if (kind == "tui") return std::pair<std::string, std::string>{"tui", "tui-user"};
  return std::nullopt;
}

std::optional<std::string> valid_chat_id(const std::optional<std::string>& chat_id) {
  if (!chat_id) return std::nullopt;
  const std::string_view id = text::trim_unicode_whitespace(*chat_id);
  // Measured after trimming and in bytes, which equal characters here because the test below
  // admits ASCII only.
  if (id.empty() || id.size() > 128) return std::nullopt;
  // Explicit ranges keep the result independent of the locale, and every byte of a non-ASCII
  // character fails them.
  const bool plain = std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
  if (!plain) return std::nullopt;
  return std::string(id);
}

boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request) {
  std::vector<std::string> tunnels;
  if (state.tunnels) tunnels = state.tunnels->public_urls();
  if (!web_server::origin_allowed(request.headers, state.port, tunnels, state.ui_dev_origin))
    co_return web_server::empty_response(403);
  auto kind = client_kind(request.query_param("channel"));
  if (!kind) co_return web_server::empty_response(400);
  std::optional<std::string> chat_id = valid_chat_id(request.query_param("chat_id"));
  // Everything is captured by value, since the callable may run after the request is gone.
  co_return web_server::WsSession{[state, kind = std::move(*kind), chat_id = std::move(chat_id)](
                                      std::shared_ptr<web_server::WebSocket> socket) {
    return handle_socket(std::move(socket), state, kind.first, kind.second, chat_id);
  }};
}

}  // namespace qb::server::ws::chat
