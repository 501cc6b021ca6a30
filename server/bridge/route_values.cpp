/*
 * Checks and takes apart the values that select a bridge route, fills header templates, and looks
 * up what the catalog knows about an offered model. Nothing here keeps state, and refused input
 * comes back as an error value. The Gemini segment parser passes its two parts to
 * insert_route_model, which stores them in the request body so that the upstream URL can later be
 * built from the body alone.
 */
#include "server/bridge/route_values.h"

#include <algorithm>
#include <array>

#include "core/profiles/agent_connection.h"
#include "core/profiles/catalog.h"
#include "core/text/unicode.h"

namespace qb::server::bridge {
namespace {

// Compares explicit ASCII ranges, so the result does not depend on the locale and each byte of a
// multi-byte UTF-8 character is refused.
bool scope_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The desktop ids first: "claude-desktop-x" also begins with "claude-".
constexpr std::array<std::string_view, 7> kScopeAgents = {
    "claude-desktop", "codex-desktop", "claude", "codex", "gemini", "opencode", "pi"};

}  // namespace

std::expected<void, BridgeHttpError> validate_manual_scope(std::string_view scope) {
  if (scope.empty())
    return std::unexpected(BridgeHttpError{400, "manual bridge scope must not be empty"});
  // The size counts bytes, which equals characters for any scope that passes, since scope_char
  // admits only ASCII.
  if (scope.size() <= kManualScopeMaxBytes && std::ranges::all_of(scope, scope_char)) return {};
  return std::unexpected(BridgeHttpError{
      400,
      "manual bridge scope must be 1-128 characters and contain only ASCII letters, digits, '.', "
      "'_' or '-'"});
}

std::expected<void, std::string> parse_gemini_model_action(std::string_view model_action,
                                                           json::Json& body) {
  // A model may contain colons itself: "tuned:v2:generateContent" gives the model "tuned:v2" and
  // the action "generateContent".
  const auto colon = model_action.rfind(':');
  if (colon != std::string_view::npos) {
    const auto action = model_action.substr(colon + 1);
    const auto model = model_action.substr(0, colon);
    // The body is written only after the action has matched, so a refused segment leaves it
    // untouched.
    if (action == "streamGenerateContent" || action == "generateContent") {
      insert_route_model(body, model, action == "streamGenerateContent");
      return {};
    }
  }
  return std::unexpected(
      std::string("Gemini route must end with {model}:generateContent or "
                  "{model}:streamGenerateContent"));
}

void insert_route_model(json::Json& body, std::string_view model, bool stream) {
  if (!body.is_object()) return;
  json::set_member(body, "__qb_model", std::string(model));
  json::set_member(body, "__qb_stream", stream);
}

std::optional<std::string> strip_agent_scope_prefix(std::string_view scope) {
  for (const auto agent : kScopeAgents) {
    // The size test comes first so that the index stays in range. The "-" test keeps
    // "claudex-work" from matching "claude".
    if (scope.size() > agent.size() && scope.starts_with(agent) && scope[agent.size()] == '-')
      return std::string(scope.substr(agent.size() + 1));
  }
  return std::nullopt;
}

std::string render_header_value(std::string_view value_template,
                                const std::map<std::string, std::string>& credentials) {
  const auto key = credentials.find("api_key");
  return text::replace_all(value_template, "$apiKey",
                           key == credentials.end() ? std::string_view{} : key->second);
}

ModelFacts catalog_model_facts(const profiles::ProfileDef& profile, std::string_view api_kind,
                               const profiles::bridge_launch::BridgeModelEntry& entry,
                               const ModelCapabilitiesFn& capabilities_of) {
  const auto* provider = profiles::catalog::find_provider(profile.provider);
  // Both early returns come before capabilities_of, so an unknown provider or endpoint never
  // triggers that call.
  if (!provider) return {};
  const auto config = profiles::api_config_for(profile, api_kind);
  std::optional<std::string_view> endpoint_id;
  // The view may borrow from config, so config has to stay alive until find_endpoint has returned.
  if (config && config->endpoint_id) endpoint_id = *config->endpoint_id;
  const auto* endpoint = provider->find_endpoint(api_kind, endpoint_id);
  if (!endpoint) return {};
  ModelFacts facts;
  if (const auto* model = endpoint->find_model(entry.upstream_model))
    facts.context_window = model->context_window;
  std::optional<profiles::ContentCapabilities> override_capabilities;
  // Empty entry capabilities count as no override, which lets capabilities_of tell "not set" from
  // a set value.
  if (!entry.capabilities.empty()) override_capabilities = entry.capabilities;
  facts.capabilities =
      capabilities_of(profile, api_kind, entry.upstream_model, override_capabilities);
  return facts;
}

}  // namespace qb::server::bridge
