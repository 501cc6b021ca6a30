#pragma once

// The agent sessions a route may switch to, the switch itself, and the pickup of a handed-over
// session. Each runs on the route's lane.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "core/acp/connection.h"
#include "core/channels/prompt/handler_routes.h"
#include "core/channels/prompt/handler_texts.h"
#include "core/json/json.h"
#include "core/launch_sessions/entry.h"

namespace qb::channels::prompt::handler {

inline constexpr std::size_t kSessionListLimit = 5;

// The resumable sessions of the status's workspace directory, newest first, at most five: those
// of the status's agent and of every agent with a session observed by a thread of that
// workspace, without the sessions of the workspace's thread agents. Never fails: what cannot be
// read is logged and left out.
boost::asio::awaitable<std::vector<launch_sessions::LaunchSessionEntry>> list_sessions(
    const ManagerPtr& manager, const ThreadRuntimeStatus& status);

// "/session --switch <id>": the listed session with that id or short id, resumed in a thread of
// the route. The answer is a PromptResponse or the failure of the route opening or host start.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> switch_session(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string requested);

// "/pickup <code>": the session a handover code names, continued on the route.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> pickup_handover(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string code);

// The PromptResponse of a command that only replied.
json::Json handled();

}  // namespace qb::channels::prompt::handler
