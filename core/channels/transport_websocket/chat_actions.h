#pragma once

// The actions a chat connection carries out for its inputs: answers to mode requests, the agent
// choice of a message, host switches, handing a message to the web channel, answering a
// permission request shown on the route, and bringing up the host of a route (its session
// loaded and, when asked, its history replayed into one connection's queue). No action writes a
// frame: what the user is told goes to the route as a system text, so every connection of the
// route sees it.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/channels/prompt/handler_host.h"
#include "core/channels/transport_websocket/chat_input.h"
#include "core/channels/transport_websocket/chat_services.h"

namespace qb::channels::transport_websocket {

inline constexpr std::string_view kPermissionNotPending =
    "permission request is not pending for this route";
inline constexpr std::string_view kPluginHostShutDown = "plugin host is shut down";

// Takes the open permission request `request_id` of `route` from the manager, then hands the
// answer to the plugin host on the route's channel. Only the first answer to a request gets
// past the manager: later ones (and answers from another route) fail with PermissionNotPending
// (kPermissionNotPending). A host that has stopped gives PluginHostShutDown
// (kPluginHostShutDown); the host's other refusals are PermissionRefused with its text.
boost::asio::awaitable<ChatResult<void>> respond_permission(const WebChannelManager& manager,
                                                            const PluginHost& host,
                                                            const RouteKey& route,
                                                            std::string request_id,
                                                            PermissionAnswer answer);

// Opens the route's thread runtime, records the thread's agent as the route's agent (so that
// the session the start announces binds the route) and starts or reuses its host for the route,
// telling the route the agent and the session. With `capture`, the start's output (a replayed
// transcript included) also reaches that queue. A failed start (the workspace manager's or the
// host start's text) is posted for the route as "❌ " and the text, and gives none.
boost::asio::awaitable<ChatResult<std::optional<prompt::handler::HostStartOutcome>>>
start_route_host(const ChatServices& services, const RouteKey& route,
                 std::optional<SubscriberSender> capture);

// "default", "plan", "acceptEdits", "bypassPermissions" or "dontAsk" from one of their accepted
// spellings (trimmed, case kept); none otherwise.
std::optional<std::string> normalize_permission_mode(std::string_view text);

// Answers a mode request on the route with a fixed text; no mode is stored.
void reply_mode(const ChatServices& services, const RouteKey& route, std::string_view mode);

// The catalog id of the requested agent, else of the route's host agent, else of the default
// agent; none (logged) when it is unknown or the settings cannot be read. Opens the route.
boost::asio::awaitable<std::optional<std::string>> resolve_agent(
    const ChatServices& services, const RouteKey& route, std::optional<std::string> requested);

// resolve_agent, recorded as the route's agent.
boost::asio::awaitable<ChatResult<void>> dispatch_inbound(const ChatServices& services,
                                                          const RouteKey& route,
                                                          std::optional<std::string> requested);

// Puts the route on the host a message names with both an agent and a profile: the same agent's
// thread changes its profile in place, another agent gets a new thread.
boost::asio::awaitable<ChatResult<void>> switch_host(const ChatServices& services,
                                                     const RouteKey& route,
                                                     const WebInput::Message& message);

// Hands the message's content blocks to the web channel as the route's next prompt.
boost::asio::awaitable<ChatResult<void>> submit_prompt(const ChatServices& services,
                                                       const WebChannelMessage& message,
                                                       bool session_switch);

}  // namespace qb::channels::transport_websocket
