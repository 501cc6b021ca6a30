#pragma once

// What a browser, terminal or preview chat client asks for, as the web channel carries it out:
// one chat input per usable frame of the chat socket (the socket reads the frames). A message
// names its route, its text and attachments and, optionally, the agent, profile, folder and
// session it is meant for.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/json/json.h"
#include "core/workspace/threads/attachment.h"

namespace qb::channels::transport_websocket {

using workspace::threads::attachment::RouteKey;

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
  ChannelInput to_channel_input() const;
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

// What a bound chat socket (a preview page's chat, whose route the server fixes) may ask for:
// talk (never naming an agent), cancel and answer permission requests.
struct BoundInput {
  struct Message {
    WebChannelMessage message;  // never with an agent
  };
  struct Cancel {
    RouteKey route;
  };
  using PermissionResponse = WebInput::PermissionResponse;
  std::variant<Message, Cancel, PermissionResponse> kind;
};

}  // namespace qb::channels::transport_websocket
