#pragma once

// What a chat client sends: one websocket text frame becomes one chat input (the web channel's
// record of it), or nothing when the frame is unusable (dropped without an answer). A text that is
// not JSON is a plain message. Attachments name a URL or a file of the data folder's attachment
// cache; a key that could reach outside the cache is dropped with a warning. The parser only draws
// random message ids and writes that warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/transport_websocket/chat_input.h"
#include "core/channels/transport_websocket/chat_services.h"

namespace qb::server::ws::chat {

using workspace::threads::attachment::RouteKey;

inline constexpr std::string_view kLogTarget = channels::transport_websocket::kChatLogTarget;
inline constexpr std::string_view kInputLogTarget = "ws_chat::input";

using channels::transport_websocket::PermissionOutcome;
using channels::transport_websocket::SessionAction;
using channels::transport_websocket::WebAttachment;
using channels::transport_websocket::WebChannelMessage;
using channels::transport_websocket::WebInput;

// One frame of `sender` on the socket of `route`; nothing for an unusable frame.
std::optional<WebInput> parse_web_message(const RouteKey& route, std::string_view sender,
                                          std::string_view frame);

// A URL ("file://", "http://", "https://", exact lower case) or a plain cache file name: not
// empty, not "." or "..", without "/" or "\".
bool classify_file_key(std::string_view key);
// The three URL prefixes alone.
bool is_url_reference(std::string_view key);

}  // namespace qb::server::ws::chat
