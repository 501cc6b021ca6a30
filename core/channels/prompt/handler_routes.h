#pragma once

// The slash commands that move a route: another host agent or profile, another workspace, and a
// fresh thread in place of the route's current one. Each runs on the route's lane.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/acp/connection.h"
#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/handler_host.h"
#include "core/channels/prompt/handler_texts.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::prompt::handler {

using ManagerPtr = std::shared_ptr<workspace::manager::WorkspaceManager>;

// The catalog agent and the profile a host switch asks for: the agent by id or alias (trimmed;
// -32602 "Unknown agent '<name>'" when none matches); the given profile normalised ("direct" for
// its blank and off spellings), or else the route's configured profile for that agent.
boost::asio::awaitable<std::expected<workspace::threads::HostBinding, acp::AcpError>>
resolve_host_selection(const RouteTarget& route, std::string agent,
                       std::optional<std::string> profile);

// Switches the route's host: the same agent changes its profile in place; another agent moves
// the route to a new thread in the current thread's workspace (a preview conversation switches
// its own thread instead). The host is started again and the route told "Switched profile to
// <profile>.", "Switched agent to <agent> in thread <id>." or "Switched agent to <agent> in new
// thread <id>."; nothing is said when the start is refused or fails.
boost::asio::awaitable<std::expected<void, acp::AcpError>> start_for_route(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string agent,
    std::optional<std::string> profile);

// Moves the route to a new thread in a registered workspace that is not archived, chosen by id
// (strict) or also by "general" or its directory (legacy), keeping the route's host, and starts
// it. Folders that are not registered are refused like unknown ids: they are registered from the
// local UI only. "workspace '<selector>' not found" for every refusal.
struct EnterWorkspace {
  std::string selector;
  ManagerPtr manager;
  PluginHost channels;
  RouteTarget route;
  bool legacy = false;
};
boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> enter_workspace(
    EnterWorkspace request);

// Closes the route's thread with `reason` and attaches the route to a new thread: in the closed
// thread's workspace with its host (a preview conversation gets a new conversation of its
// preview), or, for a route without a thread, with the route's defaults in the general
// workspace. "thread <id> not found" when the current thread has no record (nothing closed).
boost::asio::awaitable<std::expected<workspace::threads::runtime::ThreadRuntimeHandle,
                                     workspace::manager::ManagerError>>
new_thread_for_route(const ManagerPtr& manager, const RouteKey& route, std::string reason);

// The start of a route's host for a command: no cancel watch and no capture.
boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> spawn_runtime_start(
    const ManagerPtr& manager, const PluginHost& channels, const RouteTarget& route,
    workspace::threads::runtime::ThreadRuntimeHandle runtime, bool force_announce, bool quiet);

}  // namespace qb::channels::prompt::handler
