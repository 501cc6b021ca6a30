#pragma once

// The small decisions the bridge pipeline takes on every request: the model the client asks
// for and the model written upstream, the saved bridge preference of the route, the bridge model
// entry that answers the requested model, the content capabilities of the model that answers,
// the request encoder of the target kind, and the service-side tools added to a translated
// request. Each is a plain function of its inputs; only route_bridge_preference reads from disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/bridge_launch_models.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/service_side.h"
#include "server/bridge/responses.h"

namespace qb::server::bridge {

// The model one bridge connection offers; its `model_id` is the id the client uses.
using BridgeModelEntry = profiles::bridge_launch::BridgeModelEntry;

// The body's "model" when the key is there, else its "__qb_model"; a string, trimmed, not
// empty. A present "model" of another type gives none without looking at "__qb_model".
std::optional<std::string> requested_model(const json::Json& body);

// The saved bridge preference of the agent that the route scope names ("<agent>-<client kind>",
// byte for byte) for the route's profile and client kind; only an enabled one whose target kind,
// when set, is `target_api_type`. Reads the stored profiles on every call.
std::optional<profiles::ProfileBridgePreference> route_bridge_preference(
    const profiles::ProfileDef& profile, std::optional<std::string_view> route_scope,
    std::string_view client_api_type, std::string_view target_api_type);

// The same decision over connections already loaded (profile id -> agent id -> preference).
std::optional<profiles::ProfileBridgePreference> bridge_preference_in(
    const profiles::SavedConnections& saved, const profiles::ProfileDef& profile,
    std::optional<std::string_view> route_scope, std::string_view client_api_type,
    std::string_view target_api_type);

// "opus", "sonnet" or "haiku" for a Claude model name (bracketed suffix dropped, trimmed, ASCII
// lower case: the word alone, the word and "-", or "-word-" inside); none otherwise.
std::optional<std::string> claude_model_family(std::string_view name);

// The bridge model entry that serves `requested`: none without a preference, or without a
// requested model when the connection offers no models; otherwise always an entry.
std::optional<BridgeModelEntry> resolve_bridge_model(
    const profiles::ProfileDef& profile,
    const std::optional<profiles::ProfileBridgePreference>& preference,
    std::string_view target_api_type, std::optional<std::string_view> requested);

// The image, file and web-search input of `model` on the profile's target kind: the enabled API
// config's own capabilities, else the catalog endpoint's with the model's; ORed with `extra`.
profiles::ContentCapabilities model_capabilities(
    const profiles::ProfileDef& profile, std::string_view target_api_type,
    std::optional<std::string_view> model,
    std::optional<profiles::ContentCapabilities> extra = std::nullopt);

// Writes `model` into an object body: "__qb_model" when it is there, and "model" when it is
// there or "__qb_model" is not (appended when missing). Other values stay unchanged.
void apply_model_override(json::Json& body, std::string_view model);

// The upstream body of the neutral request in the target kind, or the encoder's error.
std::expected<json::Json, api_bridge::neutral::BridgeError> translate_for_target(
    api_bridge::neutral::ApiType target, const api_bridge::neutral::BridgeRequest& request);

// Adds the registration's tool definitions the request lacks; when any was added the upstream
// call is made without streaming. True when any was added.
bool inject_service_side_tools(const api_bridge::ServiceSideRegistration& registration,
                               api_bridge::neutral::BridgeRequest& request);

// Whether the request asks for a provider's own web search (a web or X search hosted tool).
bool has_provider_web_search(const api_bridge::neutral::BridgeRequest& request);

}  // namespace qb::server::bridge
