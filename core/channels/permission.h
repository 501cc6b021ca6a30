#pragma once
// The channel permission procedure: an agent's "session/request_permission" is shown on the route
// of the prompt it works on and waits there for the first of the plugin's answer, the turn's
// cancel, or the plugin host dropping the request. Host agents and subagents share it; a
// subagent's request names the subagent as its origin.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/acp/connection.h"
#include "core/channels/plugin_host.h"
#include "core/workspace/threads/runtime/active_turn.h"

namespace qb::channels::permission {

inline constexpr std::string_view kNoOptionsText = "permission request has no options";

// {"outcome": {"outcome": "cancelled"}}.
Json cancelled_response();

// Who asks, when it is not the thread's host agent: the label ("subagent") and the object that
// names it. It travels in the request's "_meta" as "quillbay": {"origin": <label>, "agent": <the
// object>}.
struct PermissionOrigin {
  std::string label;
  Json agent;
};

// Asks the route of the prompt running in `turns`:
// - no "options", or an empty list: invalid params (-32602), nothing shown or registered;
// - no prompt running: cancelled at once, nothing shown;
// - otherwise the request gets a new id, is registered with the plugin host for the route's
//   channel instance and shown there as PermissionRequest (with the prompt's reply reference),
//   and the answer that comes first is returned: the plugin's answer as it came, or cancelled
//   when the turn is cancelled (also when it was already) or the plugin host drops the request.
// The registration is removed however the wait ends, also when the caller abandons it.
boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(
    const PluginHost& host, const workspace::threads::runtime::ActiveTurnSlot& turns, Json request,
    std::optional<PermissionOrigin> origin = std::nullopt);

}  // namespace qb::channels::permission
