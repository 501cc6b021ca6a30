#pragma once

// The values the bridge routes read from their paths and from the profile: the manual scope of
// /local-api, the Gemini "{model}:{action}" segment, the agent prefix of a scope, header values
// with the "$apiKey" placeholder, and the catalog facts of one offered model.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/profiles/bridge_launch_models.h"
#include "core/profiles/profile.h"
#include "server/bridge/responses.h"

namespace qb::server::bridge {

inline constexpr std::size_t kManualScopeMaxBytes = 128;

// 1 to 128 ASCII letters, digits, ".", "_" or "-"; otherwise 400 with "manual bridge scope must
// not be empty" or the text naming the allowed form.
std::expected<void, BridgeHttpError> validate_manual_scope(std::string_view scope);

// "{model}:generateContent" or "{model}:streamGenerateContent" (split at the last ":", the
// action compared exactly, the model kept as it stands, empty included) writes the model and
// the stream flag into the body; any other segment is refused with the text a client sees.
std::expected<void, std::string> parse_gemini_model_action(std::string_view model_action,
                                                           json::Json& body);

// Writes "__qb_model" then "__qb_stream" into an object body (an existing key keeps its place);
// a body that is no object is left as it is.
void insert_route_model(json::Json& body, std::string_view model, bool stream);

// The rest of a scope after "<agent>-" for the first agent id that prefixes it ("claude-desktop"
// and "codex-desktop" are tried before "claude" and "codex"); none when no agent prefixes it.
std::optional<std::string> strip_agent_scope_prefix(std::string_view scope);

// The template with every "$apiKey" replaced by the credential "api_key" (by nothing when the
// profile has none).
std::string render_header_value(std::string_view value_template,
                                const std::map<std::string, std::string>& credentials);

// What the catalog says about a model the bridge offers.
struct ModelFacts {
  std::optional<std::uint64_t> context_window;
  profiles::ContentCapabilities capabilities;
  bool operator==(const ModelFacts&) const = default;
};

// The content capabilities of a model of a profile's API kind, given the entry's own override.
using ModelCapabilitiesFn = std::function<profiles::ContentCapabilities(
    const profiles::ProfileDef& profile, std::string_view api_kind, std::string_view model,
    const std::optional<profiles::ContentCapabilities>& override_capabilities)>;

// The context window of the entry's upstream model in the profile's catalog endpoint for
// `api_kind`, and its capabilities by `capabilities_of`. A provider or endpoint the catalog does
// not know gives no context window and no capabilities, whatever the entry overrides.
ModelFacts catalog_model_facts(const profiles::ProfileDef& profile, std::string_view api_kind,
                               const profiles::bridge_launch::BridgeModelEntry& entry,
                               const ModelCapabilitiesFn& capabilities_of);

}  // namespace qb::server::bridge
