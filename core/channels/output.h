#pragma once

// ChannelOutput: everything the program says to a chat route, on any channel, as one message
// for exactly one route. The prompt handling produces them; the plugin host hands each to the
// runtime of its route's channel instance. The kinds are one closed set in a fixed order; a
// consumer that has nothing to do with a kind passes it over.
//
// The thread reply and the session info travel in the JSON form their payload writers give
// them, which is what a plugin receives and what the browser and terminal chats apply.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channels/payloads.h"
#include "core/json/json.h"
#include "core/launch_sessions/entry.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/multi_agent_turn.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::channels {

using json::Json;
using workspace::threads::attachment::RouteKey;

// A route with the platform reference of the inbound message to answer, when there is one.
struct RouteTarget {
  RouteKey route;
  std::optional<std::string> reply_to;

  friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

struct ChannelOutput {
  // An agent's output for the thread.
  struct ThreadReply {
    RouteTarget target;
    channels::ThreadReply reply;
  };
  // One ACP session notification, echoed to the browser and terminal chats.
  struct RawAcp {
    RouteKey route;
    Json payload;
  };
  struct SystemText {
    RouteTarget target;
    std::string text;
  };
  struct AgentReady {
    RouteTarget target;
    std::string agent;
    std::string version;  // may be empty
  };
  struct SessionReady {
    RouteTarget target;
    std::string session_id;
  };
  // The route's session.
  struct SessionInfo {
    RouteTarget target;
    launch_sessions::ChannelSessionInfo info;
  };
  struct SessionMode {
    RouteKey route;
    Json session_mode;
  };
  struct CommandMenu {
    RouteKey route;
    Json system_commands;
    Json agent_commands;
  };
  // Whether the route has work queued or running.
  struct TurnStatus {
    RouteKey route;
    bool active = false;
  };
  struct PermissionRequest {
    RouteTarget target;
    std::string request_id;
    Json request;  // the agent's ACP RequestPermissionRequest
  };
  // Bracket the transcript of a replayed session; they go to a capture queue only.
  struct ReplayStart {
    RouteKey route;
    std::string session_id;
  };
  struct ReplayDone {
    RouteKey route;
    std::string session_id;
  };
  struct MultiAgentTurn {
    RouteKey route;
    workspace::threads::MultiAgentTurn turn;
    std::vector<workspace::threads::ThreadAgent> agents;
  };
  // One subagent in its full current state.
  struct SubagentStatus {
    RouteKey route;
    workspace::threads::ThreadAgent agent;
  };
  struct SubagentAcpNotification {
    RouteKey route;
    workspace::threads::ThreadAgent agent;
    Json notification;
  };

  std::variant<ThreadReply, RawAcp, SystemText, AgentReady, SessionReady, SessionInfo, SessionMode,
               CommandMenu, TurnStatus, PermissionRequest, ReplayStart, ReplayDone, MultiAgentTurn,
               SubagentStatus, SubagentAcpNotification>
      kind;

  // The route the output is for; every kind names exactly one.
  const RouteKey& route() const;
};

}  // namespace qb::channels
