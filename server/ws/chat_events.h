#pragma once

// The frames a chat client receives: one ChatEvent per websocket text message, written as one
// compact JSON object whose first key is "kind", then the fields of the kind in a fixed order.
// Every frame but the socket's own (config, error, preview_refresh) is one output of the chat's
// route, converted one to one. The kind names, keys and value shapes are read by the browser UI
// and the terminal dashboard alike.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/output.h"
#include "core/json/json.h"
#include "core/launch_sessions/entry.h"
#include "core/workspace/threads/multi_agent_turn.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::server::ws::chat {

// One agent offered to a chat client.
struct AgentInfo {
  std::string id;
  std::string name;
  std::string description;
  bool requires_profile = false;
};

struct ChatEvent {
  struct Config {
    std::string channel_id;
    std::vector<AgentInfo> agents;
    std::string default_agent;
  };
  struct AgentReady {
    std::string agent;
    std::string version;
  };
  struct SessionReady {
    std::string session_id;
  };
  struct SessionInfo {
    launch_sessions::ChannelSessionInfo info;
  };
  struct SessionMode {
    json::Json session_mode;
  };
  struct CommandMenu {
    json::Json system_commands;
    json::Json agent_commands;
  };
  struct PermissionRequest {
    std::string request_id;
    json::Json request;
  };
  struct MultiAgentTurn {
    workspace::threads::MultiAgentTurn turn;
    std::vector<workspace::threads::ThreadAgent> agents;
  };
  struct SubagentStatus {
    workspace::threads::ThreadAgent agent;
  };
  struct SubagentAcpNotification {
    workspace::threads::ThreadAgent agent;
    json::Json payload;
  };
  struct TurnStatus {
    bool active = false;
  };
  struct ReplayStart {
    std::string session_id;
  };
  struct ReplayDone {
    std::string session_id;
  };
  struct PreviewRefresh {};
  struct SystemText {
    std::string text;
  };
  struct AcpNotification {
    json::Json payload;
  };
  struct Error {
    std::string error;
  };

  std::variant<Config, AgentReady, SessionReady, SessionInfo, SessionMode, CommandMenu,
               PermissionRequest, MultiAgentTurn, SubagentStatus, SubagentAcpNotification,
               TurnStatus, ReplayStart, ReplayDone, PreviewRefresh, SystemText, AcpNotification,
               Error>
      kind;

  // The frame text; the failure text when a value cannot be written.
  std::expected<std::string, std::string> serialize() const;

  // The frame of one output of the route.
  static ChatEvent from_output(channels::ChannelOutput output);
  // The error frame of a permission answer that did not reach the agent: "Permission response
  // for request `<id>` was ignored: <why>".
  static ChatEvent permission_ignored(std::string_view request_id, std::string_view why);
};

}  // namespace qb::server::ws::chat
