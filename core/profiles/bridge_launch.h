#pragma once

// Launching an agent CLI through the local API bridge: the agent speaks its own API kind (the
// client kind) to the program's bridge on 127.0.0.1, which forwards to another API kind of the
// profile (the target kind). The agent never receives the provider's key; it authenticates to
// the bridge with the bridge token of auth.json.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/bridge_launch_models.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile.h"
#include "core/profiles/render.h"

namespace qb::profiles::bridge_launch {

// The port and path prefix of the local web server's bridge routes.
inline constexpr std::uint16_t kLocalApiPort = 12358;
inline constexpr std::string_view kLocalApiPrefix = "/qb/local-api";

// One model as the launched agent sees it.
struct BridgeModel {
  std::optional<std::uint64_t> context_window;
  std::string id;
  ContentCapabilities capabilities;
  bool operator==(const BridgeModel&) const = default;
};

// "http://127.0.0.1:12358/qb/local-api/<profile>/<scope>/<target><suffix>", segments inserted
// as they are.
std::string local_api_base_url(std::string_view profile_id, std::string_view scope,
                               std::string_view target_api_kind, std::string_view suffix);

// push_config_override with the key "<prefix>.<key>".
void push_provider_override(std::vector<std::string>& args, std::string_view prefix,
                            std::string_view key, std::string_view value);

// The model of one entry: its trimmed model_id, the context window of the catalog model its
// upstream model names, and capabilities from the endpoint, that catalog model and the entry.
// None when the upstream model or the model id is blank.
std::optional<BridgeModel> to_bridge_model(const EndpointDef& endpoint,
                                           const BridgeModelEntry& entry);

// The rendered configuration of `agent_id` reaching `profile` through the bridge: Codex,
// Claude Code, Gemini CLI and OpenCode families. The bridge token appears only in the
// environment list.
render::RenderResult<render::RenderedAgentConfig> render_bridge_launch(
    const ProfileDef& profile, std::string_view agent_id, std::string_view client_api_kind,
    std::string_view target_api_kind, std::span<const BridgeModelEntry> entries);

}  // namespace qb::profiles::bridge_launch
