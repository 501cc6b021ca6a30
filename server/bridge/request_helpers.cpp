/*
 * Works out which model a bridged request is served by and what that model accepts, and prepares
 * the request for its target. The route scope leads to a saved preference, the preference gives
 * the offered entries, and the requested name is matched against them from exact to loose, ending
 * in a made-up entry when none fits. Names are trimmed and mostly compared without regard to ASCII
 * case, but route scopes and configured model ids must match exactly. Lookups that find nothing
 * give an empty optional or fall back to the name itself.
 */
#include "server/bridge/request_helpers.h"

#include <array>
#include <utility>

#include "core/profiles/agent_connection.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile_lookups.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/neutral/tools.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::server::bridge {

using json::Json;
namespace neutral = api_bridge::neutral;

namespace {

// The agents a route scope can name, in the order they are tried.
constexpr std::array<std::string_view, 7> kScopeAgents = {
    "claude-desktop", "codex-desktop", "claude", "codex", "gemini", "opencode", "pi"};

std::string_view trimmed(std::string_view text) {
  return text::trim_unicode_whitespace(text);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

// The text between the last "[" and the final "]" of a trimmed name, itself trimmed.
std::optional<std::string_view> bracket_suffix(std::string_view name) {
  const std::string_view n = trimmed(name);
  const auto open = n.rfind('[');
  if (open == std::string_view::npos || open + 1 == n.size() || !n.ends_with(']')) {
    return std::nullopt;
  }
  // For "opus[1m]" the bracket is at 4 and the size is 8, so 2 characters from position 5 are
  // taken: "1m". Empty brackets give an empty text, which still counts as a suffix.
  return trimmed(n.substr(open + 1, n.size() - open - 2));
}

// Expects lower-case `text`. For "opus", both "opus-4" and "claude-opus-4" match, while "opus4"
// does not, because a dash must follow the word.
bool family_word_matches(std::string_view text, std::string_view word) {
  if (text == word) return true;
  if (text.size() > word.size() && text.starts_with(word) && text[word.size()] == '-') return true;
  const std::string inner = "-" + std::string(word) + "-";
  return text.find(inner) != std::string_view::npos;
}

// A name without a suffix conflicts with nothing; only two different suffixes do.
bool suffixes_conflict(std::string_view a, std::string_view b) {
  const auto sa = bracket_suffix(a);
  const auto sb = bracket_suffix(b);
  return sa && sb && !equals_ignoring_ascii_case(*sa, *sb);
}

// The suffix is stripped from one side at a time, so two names with different suffixes do not meet
// through their shared base. The family comparison comes last and is the loosest: "claude-opus-4"
// fits an entry called "opus".
bool entry_fits(const BridgeModelEntry& entry, std::string_view m) {
  const std::string_view client = entry.model_id;
  if (equals_ignoring_ascii_case(client, m)) return true;
  if (const auto base = profiles::catalog::strip_model_suffix(client);
      base && equals_ignoring_ascii_case(*base, m)) {
    return true;
  }
  if (const auto base = profiles::catalog::strip_model_suffix(m);
      base && equals_ignoring_ascii_case(*base, client)) {
    return true;
  }
  const auto fm = claude_model_family(m);
  const auto fc = claude_model_family(client);
  return fm && fc && *fm == *fc && !suffixes_conflict(m, client);
}

// The upstream id of a model no entry offers: the enabled model config it names, else the
// catalog id it selects, else the name itself.
std::string upstream_model_for(const profiles::ProfileDef& profile,
                               std::string_view target_api_type, std::string_view m) {
  const profiles::ProviderCatalog* provider = profiles::catalog::find_provider(profile.provider);
  if (!provider) return std::string(m);
  const auto config = profiles::api_config_for(profile, target_api_type);
  if (config && config->enabled) {
    // The result points into `config`, so the id has to be copied out before this function
    // returns. Ids are compared byte for byte here.
    const auto find_config = [&](std::string_view id) -> const profiles::ProfileModelConfig* {
      for (const auto& model : config->models) {
        if (model.enabled && model.id == id) return &model;
      }
      return nullptr;
    };
    const profiles::ProfileModelConfig* found = nullptr;
    // The name without its suffix is looked up first, so it wins when both forms are configured
    // and enabled.
    if (const auto base = profiles::catalog::strip_model_suffix(m)) found = find_config(*base);
    if (!found) found = find_config(m);
    if (found) return found->id;
  }
  std::optional<std::string_view> endpoint_id;
  if (config && config->endpoint_id) endpoint_id = *config->endpoint_id;
  if (const auto* endpoint = provider->find_endpoint(target_api_type, endpoint_id)) {
    if (auto id = endpoint->canonical_model_id(m)) return std::move(*id);
  }
  return std::string(m);
}

// Combining can add a capability but never take one away. The result starts as `a`, so a field not
// named here would be taken from `a` alone.
profiles::ContentCapabilities operator|(profiles::ContentCapabilities a,
                                        const profiles::ContentCapabilities& b) {
  a.image_input = a.image_input || b.image_input;
  a.file_input = a.file_input || b.file_input;
  a.web_search = a.web_search || b.web_search;
  return a;
}

}  // namespace

std::optional<std::string> requested_model(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* value = json::find_member(body, "model");
  if (!value) value = json::find_member(body, "__qb_model");
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view model = trimmed(value->get_ref<const std::string&>());
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

std::optional<profiles::ProfileBridgePreference> bridge_preference_in(
    const profiles::SavedConnections& saved, const profiles::ProfileDef& profile,
    std::optional<std::string_view> route_scope, std::string_view client_api_type,
    std::string_view target_api_type) {
  if (!route_scope) return std::nullopt;
  std::optional<std::string_view> agent;
  // The length must fit exactly, which keeps "claude" from taking a "claude-desktop" scope. With
  // client kind "k", "claude-desktop-k" has 16 characters, but "claude" calls for 6 + 1 + 1 = 8.
  // The check also comes first so that the index of the dash is in range.
  for (const std::string_view id : kScopeAgents) {
    if (route_scope->size() == id.size() + 1 + client_api_type.size() &&
        route_scope->starts_with(id) && (*route_scope)[id.size()] == '-' &&
        route_scope->ends_with(client_api_type)) {
      agent = id;
      break;
    }
  }
  if (!agent) return std::nullopt;
  const auto connections = saved.find(profile.id);
  if (connections == saved.end()) return std::nullopt;
  const auto connection = connections->second.find(std::string(*agent));
  if (connection == connections->second.end()) return std::nullopt;
  const auto bridge = connection->second.bridge.find(std::string(client_api_type));
  if (bridge == connection->second.bridge.end()) return std::nullopt;
  const profiles::ProfileBridgePreference& preference = bridge->second;
  if (!preference.enabled) return std::nullopt;
  // A preference without a target kind applies to every target.
  if (preference.target_api_type && *preference.target_api_type != target_api_type) {
    return std::nullopt;
  }
  return preference;
}

std::optional<profiles::ProfileBridgePreference> route_bridge_preference(
    const profiles::ProfileDef& profile, std::optional<std::string_view> route_scope,
    std::string_view client_api_type, std::string_view target_api_type) {
  // Tested here as well, so that a route without a scope does not load the stored connections.
  if (!route_scope) return std::nullopt;
  return bridge_preference_in(profiles::connections_by_profile(), profile, route_scope,
                              client_api_type, target_api_type);
}

std::optional<std::string> claude_model_family(std::string_view name) {
  std::string_view base = name;
  if (const auto stripped = profiles::catalog::strip_model_suffix(name)) base = *stripped;
  const std::string text = text::ascii_lower(trimmed(base));
  // The order matters for a name that holds several of the words: the first in this list wins.
  for (const std::string_view word : {"opus", "sonnet", "haiku"}) {
    if (family_word_matches(text, word)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<BridgeModelEntry> resolve_bridge_model(
    const profiles::ProfileDef& profile,
    const std::optional<profiles::ProfileBridgePreference>& preference,
    std::string_view target_api_type, std::optional<std::string_view> requested) {
  if (!preference) return std::nullopt;
  auto entries =
      profiles::bridge_launch::bridge_model_entries(profile, &*preference, target_api_type);
  const std::string_view m = requested ? trimmed(*requested) : std::string_view();
  // A missing or blank name means the client leaves the choice open, and the first entry is taken.
  if (m.empty()) {
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
  }
  // Without entries, "default" is treated as an ordinary name and goes on to the fallback at the
  // end.
  if (equals_ignoring_ascii_case(m, "default") && !entries.empty()) {
    return std::move(entries.front());
  }
  // Entries are tried in list order and the first that fits wins, even if a later one would match
  // exactly.
  for (auto& entry : entries) {
    if (entry_fits(entry, m)) return std::move(entry);
  }
  // A Claude name that fits no entry goes to the first entry of the list, provided some entry is a
  // Claude model. With entries "x" and "opus", a request for "claude-haiku-4" is answered by "x",
  // not by "opus".
  if (claude_model_family(m)) {
    for (const auto& entry : entries) {
      if (claude_model_family(entry.model_id)) return std::move(entries.front());
    }
  }
  // No entry fits, so one is made from the upstream id and the trimmed name in the client's own
  // spelling.
  return BridgeModelEntry{upstream_model_for(profile, target_api_type, m), std::string(m), {}};
}

profiles::ContentCapabilities model_capabilities(
    const profiles::ProfileDef& profile, std::string_view target_api_type,
    std::optional<std::string_view> model, std::optional<profiles::ContentCapabilities> extra) {
  const auto config = profiles::api_config_for(profile, target_api_type);
  // A disabled config is passed over for its capabilities, its endpoint and its model alike.
  const bool counts = config && config->enabled;
  profiles::ContentCapabilities base;
  // Capabilities set in the config replace the catalog's entirely, even where they switch
  // something off; after that only `extra` can add to them.
  if (counts && config->capabilities) {
    base = *config->capabilities;
  } else if (const auto* provider = profiles::catalog::find_provider(profile.provider)) {
    std::optional<std::string_view> endpoint_id;
    if (counts && config->endpoint_id) endpoint_id = *config->endpoint_id;
    if (const auto* endpoint = provider->find_endpoint(target_api_type, endpoint_id)) {
      base = endpoint->capabilities.content;
      // The model is the caller's, else the config's unless blank, else the endpoint's first. One
      // the endpoint does not list adds nothing, and the endpoint's own capabilities remain.
      std::optional<std::string_view> chosen = model;
      if (!chosen && counts && config->model && !trimmed(*config->model).empty()) {
        chosen = *config->model;
      }
      if (!chosen && !endpoint->models.empty()) chosen = endpoint->models.front().id;
      if (chosen) {
        if (const auto* found = endpoint->find_model(*chosen)) base = base | found->capabilities;
      }
    }
  }
  if (extra) base = base | *extra;
  return base;
}

// For Gemini this has to run before `finalize_upstream_body`, which removes "__qb_model"; called
// afterwards, it would no longer find that key and would append a "model" to the body.
void apply_model_override(Json& body, std::string_view model) {
  if (!body.is_object()) return;
  const bool has_private = json::find_member(body, "__qb_model") != nullptr;
  if (has_private) json::set_member(body, "__qb_model", Json(std::string(model)));
  if (!has_private || json::find_member(body, "model")) {
    json::set_member(body, "model", Json(std::string(model)));
  }
}

std::expected<Json, neutral::BridgeError> translate_for_target(
    neutral::ApiType target, const neutral::BridgeRequest& request) {
  return api_bridge::translator::encode_request(target, request);
}

bool inject_service_side_tools(const api_bridge::ServiceSideRegistration& registration,
                               neutral::BridgeRequest& request) {
  // A request that gains no tool keeps its `stream` setting.
  if (registration.inject_tools(request) == 0) return false;
  request.stream = false;
  return true;
}

bool has_provider_web_search(const neutral::BridgeRequest& request) {
  // Only the hosted tools are looked at, by kind and not by name.
  for (const auto& tool : request.hosted_tools) {
    if (tool.kind == neutral::HostedToolKind::WebSearch ||
        tool.kind == neutral::HostedToolKind::XSearch) {
      return true;
    }
  }
  return false;
}

}  // namespace qb::server::bridge
