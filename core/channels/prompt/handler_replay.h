#pragma once

// Replaying the sessions of a thread's subagents to a browser or terminal chat: each subagent
// with a stored session is started once in its worktree, loads its session (the agent replays
// the transcript to the route) and is stopped again.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/channels/plugin_host.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::channels::prompt::handler {

// Replays every subagent of `status` that has a session id, one after the other, to `route`.
// Failures are logged; nothing is left running afterwards.
boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    workspace::threads::runtime::ThreadRuntimeHandle runtime, PluginHost host,
    workspace::threads::attachment::RouteKey route,
    workspace::threads::runtime::ThreadRuntimeStatus status);

}  // namespace qb::channels::prompt::handler
