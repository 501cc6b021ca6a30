#pragma once

// What a chat client sends: one websocket text frame becomes one chat input, or nothing when the
// frame is unusable (dropped without an answer). A text that is not JSON is a plain message.
// Attachments name a URL or a file of the data folder's attachment cache; a key that could
// reach outside the cache is dropped with a warning. The parser only draws random message ids
// and writes that warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/json/json.h"
#include "core/workspace/threads/attachment.h"

namespace qb::server::ws::chat {

using workspace::threads::attachment::RouteKey;

inline constexpr std::string_view kLogTarget = "ws_chat";
inline constexpr std::string_view kInputLogTarget = "ws_chat::input";

struct WebAttachment {
  std::string message_id;
  std::string file_key;  // a URL or a cache file name
  std::string name;
  std::string mime_type;
  std::optional<std::uint64_t> size;

  friend bool operator==(const WebAttachment&, const WebAttachment&) = default;
};

// One chat message of a browser, terminal or preview chat.
struct WebChannelMessage {
  RouteKey route;
  std::string message_id;
  std::string text;  // trimmed; may be empty when there are attachments
  std::string sender;
  std::vector<WebAttachment> attachments;
  std::optional<std::string> agent;  // trimmed, never empty

  // The message as the web channel hands it to the prompt ingress (the message id is the reply
  // target, the agent only named).
  channels::ChannelInput to_channel_input() const;
};

struct SessionAction {
  struct New {
    std::optional<std::string> workspace;
    friend bool operator==(const New&, const New&) = default;
  };
  struct Resume {
    std::string session_id;
    std::optional<std::string> agent;
    std::optional<std::string> workspace;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  std::variant<New, Resume> kind;
  friend bool operator==(const SessionAction&, const SessionAction&) = default;
};

struct PermissionOutcome {
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Selected {
    std::string option_id;
    friend bool operator==(const Selected&, const Selected&) = default;
  };
  std::variant<Cancelled, Selected> kind;
  friend bool operator==(const PermissionOutcome&, const PermissionOutcome&) = default;

  // The ACP RequestPermissionResponse: {"outcome": {"outcome": "cancelled"}} or
  // {"outcome": {"outcome": "selected", "optionId": ...}}.
  json::Json to_response() const;
};

struct WebInput {
  struct Message {
    WebChannelMessage message;
    std::optional<std::string> profile_id;
    std::optional<std::string> session_workspace;
    std::optional<std::string> permission_mode;
    std::optional<SessionAction> session_action;
  };
  struct Cancel {
    RouteKey route;
  };
  struct SetMode {
    std::string mode_id;
  };
  struct SetConfigOption {
    std::string config_id;
    std::string value;
  };
  struct ResumeSession {
    std::string session_id;
    std::optional<std::string> agent;
    std::optional<std::string> profile_id;
    std::optional<std::string> session_workspace;
    std::optional<bool> replay;
    std::optional<std::uint64_t> cache_updated_at;  // never 0
  };
  struct PermissionResponse {
    std::string request_id;
    PermissionOutcome outcome;
  };
  std::variant<Message, Cancel, SetMode, SetConfigOption, ResumeSession, PermissionResponse> kind;
};

// One frame of `sender` on the socket of `route`; nothing for an unusable frame.
std::optional<WebInput> parse_web_message(const RouteKey& route, std::string_view sender,
                                          std::string_view frame);

// A URL ("file://", "http://", "https://", exact lower case) or a plain cache file name: not
// empty, not "." or "..", without "/" or "\".
bool classify_file_key(std::string_view key);
// The three URL prefixes alone.
bool is_url_reference(std::string_view key);

}  // namespace qb::server::ws::chat
