#pragma once

// The multi-agent turn tools of the MCP server: their argument records, the start of up to eight
// subagents in git worktrees of their own, their first prompts, the wait for their reports, and
// the presentation of their status changes on the host thread's browser and terminal chats.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/rt/channel.h"
#include "core/workspace/subagents/worktrees.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/thread_agent.h"
#include "server/web_server/state.h"

namespace qb::server::mcp::subagents {

using json::Json;
using web_server::WebServerState;
using workspace::subagents::InitializeSubagentsArgs;
using workspace::subagents::InitializeSubagentSpec;
using workspace::threads::MultiAgentTurnMode;
using workspace::threads::ThreadAgent;
using workspace::threads::attachment::RouteKey;

struct WaitForSubagentsArgs {
  std::string thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> timeout_ms;
};

// The argument records, read from the tool call's arguments (object or array form); the error is
// the reader's message ("missing field `thread_id`", "duplicate field `agent_kind`", ...).
std::expected<InitializeSubagentsArgs, std::string> read_initialize_args(const Json& arguments);
std::expected<WaitForSubagentsArgs, std::string> read_wait_args(const Json& arguments);

// The mode trimmed and ASCII lower-cased, or "Unknown subagent mode `<text>`. Valid modes: ...".
std::expected<MultiAgentTurnMode, std::string> parse_mode(std::string_view text);

// The task prompt of the subagent's first assignment (task, name, branch and worktree).
std::string initial_subagent_prompt(const ThreadAgent& agent);

// The routes visibly attached to the thread whose channel kind is exactly "web" or "tui"; empty
// (with a warning naming `purpose`) when they cannot be resolved.
boost::asio::awaitable<std::vector<RouteKey>> presentation_routes(const WebServerState& state,
                                                                  std::string thread_id,
                                                                  std::string purpose);

// One status record shown on every presentation route of the host thread.
boost::asio::awaitable<void> present_subagent_status(const WebServerState& state,
                                                     std::string thread_id, ThreadAgent agent);

// Presents every record of `statuses` in order until its last sender is gone.
boost::asio::awaitable<void> run_status_presenter(WebServerState state, std::string thread_id,
                                                  rt::Receiver<ThreadAgent> statuses);

inline constexpr std::chrono::milliseconds kWaitPollInterval{500};

// The tools qb_mcp_initialize_subagents and qb_mcp_wait_for_subagents.
boost::asio::awaitable<Json> initialize_subagents(Json id, const Json& arguments,
                                                  const WebServerState& state);
boost::asio::awaitable<Json> wait_for_subagents(
    Json id, const Json& arguments, const WebServerState& state,
    std::chrono::milliseconds poll_interval = kWaitPollInterval);

}  // namespace qb::server::mcp::subagents
