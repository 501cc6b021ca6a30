#pragma once
// The routes a thread's agents talk to: the routes visibly attached to the thread, looked up
// through a weak reference to the workspace manager, which the channel handlers never keep alive.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/output.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels {

using ManagerRef = std::weak_ptr<workspace::manager::WorkspaceManager>;

// The visibly attached routes of `thread_id`; none when the manager is gone, the lookup's error
// text (with its causes) when it fails.
boost::asio::awaitable<std::optional<std::expected<std::vector<RouteKey>, std::string>>>
visible_thread_routes(const ManagerRef& manager, const workspace::WorkspaceThreadId& thread_id);

// The browser chat and the terminal dashboard: channel kind exactly "web" or "tui".
bool is_web_route(const RouteKey& route);

}  // namespace qb::channels
