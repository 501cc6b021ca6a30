#pragma once

// What a chat connection does through the web channels besides subscribing: answering a
// permission request shown on its route, and bringing up the host of a route it joins (so that
// the session is loaded and, when asked, its history replayed into the connection's queue).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/handler_host.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::transport_websocket {

inline constexpr std::string_view kPermissionNotPending =
    "permission request is not pending for this route";
inline constexpr std::string_view kPluginHostShutDown = "plugin host is shut down";

// Takes the open permission request `request_id` of `route` from the manager, then hands the
// answer to the plugin host on the route's channel. Only the first answer to a request gets
// past the manager: later ones (and answers from another route) get kPermissionNotPending.
// A host that has stopped gives kPluginHostShutDown; the host's own refusals come unchanged.
boost::asio::awaitable<std::expected<void, std::string>> respond_permission(
    const WebChannelManager& manager, const PluginHost& host, const RouteKey& route,
    std::string request_id, PermissionAnswer answer);

// Opens the route's thread runtime and starts or reuses its host for the route, telling the
// route the agent and the session. With `capture`, the start's output (a replayed transcript
// included) also reaches that queue. Failures are the workspace manager's or the host start's
// texts.
boost::asio::awaitable<std::expected<prompt::handler::HostStartOutcome, std::string>>
start_route_host(std::shared_ptr<workspace::manager::WorkspaceManager> workspaces, PluginHost host,
                 RouteTarget target, std::optional<SubscriberSender> capture);

}  // namespace qb::channels::transport_websocket
