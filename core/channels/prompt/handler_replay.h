#pragma once

// Replaying the sessions of a thread's subagents to a browser or terminal chat: each subagent
// with a stored session is started once in its worktree, loads its session (the agent replays
// the transcript to the route) and is stopped again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/channels/plugin_host.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/runtime.h"
#include "core/workspace/threads/runtime/subagents_start.h"

namespace qb::channels::prompt::handler {

// How long a replayed agent may go on sending after its session is loaded.
inline constexpr std::chrono::milliseconds kReplayDrain{250};

// Replays every subagent of `status` that has a session id, one after the other, to `route`.
// Failures are logged; nothing is left running afterwards.
boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    workspace::threads::runtime::ThreadRuntimeHandle runtime, PluginHost host,
    workspace::threads::attachment::RouteKey route,
    workspace::threads::runtime::ThreadRuntimeStatus status);

// The same with the supervisor and command resolution that start the agents.
boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    workspace::threads::runtime::ThreadRuntimeHandle runtime, PluginHost host,
    workspace::threads::attachment::RouteKey route,
    workspace::threads::runtime::ThreadRuntimeStatus status,
    workspace::threads::runtime::subagents::SubagentStartConfig config);

}  // namespace qb::channels::prompt::handler
