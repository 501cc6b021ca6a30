/*
 * Turns a profile, an agent id and a pair of API kinds into the arguments, environment variables
 * and settings files that make the agent talk to the local bridge. render_bridge_launch checks
 * provider, target config, endpoint, credential, bridge token and models in that order and returns
 * an error at the first failure. What passes is gathered in one BridgeSettings, which the builder
 * for the agent's family translates into that agent's conventions. The builders do no checks of
 * their own, so the settings must be complete before one is called, above all the model list,
 * whose first element they read unconditionally.
 */
#include "core/profiles/bridge_launch.h"

#include <fmt/format.h>

#include "core/auth/auth.h"
#include "core/json/json.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::profiles::bridge_launch {

namespace {

using render::RenderedAgentConfig;
using render::RenderError;

std::unexpected<RenderError> fail(std::string message) {
  return std::unexpected(RenderError{std::move(message), std::nullopt});
}

// Values already checked by render_bridge_launch: `token` is trimmed and not empty, and `models`
// has at least one element. Order matters in `models`, since the first one becomes the model the
// agent starts with.
struct BridgeSettings {
  std::string target_api_kind;
  std::string scope;
  std::string provider_label;
  std::string token;
  std::vector<BridgeModel> models;
  std::string reasoning_effort;
};

// Configures Codex through command-line overrides alone. Override values are TOML, so strings go
// through toml_quote while numbers and booleans are passed bare.
RenderedAgentConfig codex_output(const ProfileDef& profile, const BridgeSettings& s) {
  RenderedAgentConfig out;
  const BridgeModel& m = s.models.front();
  render::push_config_override(out.args, "model", render::toml_quote(m.id));
  render::push_config_override(out.args, "model_provider", render::toml_quote(profile.provider));
  render::push_config_override(out.args, "model_reasoning_effort",
                               render::toml_quote(s.reasoning_effort));
  // An unknown window leaves the override out instead of sending a made-up number.
  if (m.context_window) {
    render::push_config_override(out.args, "model_context_window",
                                 std::to_string(*m.context_window));
  }
  // Must use the same provider id as the model_provider override above, which selects this table.
  // For a provider "acme" the keys become "model_providers.acme.name",
  // "model_providers.acme.base_url" and so on.
  const std::string prefix = "model_providers." + profile.provider;
  push_provider_override(out.args, prefix, "name", render::toml_quote(s.provider_label));
  push_provider_override(
      out.args, prefix, "base_url",
      render::toml_quote(local_api_base_url(profile.id, s.scope, s.target_api_kind, "/v1")));
  push_provider_override(out.args, prefix, "wire_api", render::toml_quote("responses"));
  push_provider_override(out.args, prefix, "supports_websockets", "false");
  // Names the variable and not its value, which keeps the token out of the argument list. The name
  // has to match the environment entry added below.
  push_provider_override(out.args, prefix, "env_key", render::toml_quote("OPENAI_API_KEY"));
  push_provider_override(out.args, prefix, "requires_openai_auth", "true");
  out.env.emplace_back("OPENAI_API_KEY", s.token);
  return out;
}

// Configures Claude Code through the environment alone. The token is set under both credential
// variables, and the base URL has no "/v1" because the client adds that part of the path itself.
RenderedAgentConfig claude_output(const ProfileDef& profile, const BridgeSettings& s) {
  RenderedAgentConfig out;
  const BridgeModel& m = s.models.front();
  out.env.emplace_back("ANTHROPIC_API_KEY", s.token);
  out.env.emplace_back("ANTHROPIC_AUTH_TOKEN", s.token);
  out.env.emplace_back("ANTHROPIC_BASE_URL",
                       local_api_base_url(profile.id, s.scope, s.target_api_kind, ""));
  out.env.emplace_back("ANTHROPIC_MODEL", m.id);
  out.env.emplace_back("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
  // The lowered copy serves only the prefix test; the id is passed on with its own case. An id
  // "Claude-x" skips the block, while "gpt-x" from a provider labelled "Acme" is announced as a
  // custom option described as "Acme gpt-x".
  const std::string lower = text::ascii_lower(text::trim_unicode_whitespace(m.id));
  if (!lower.starts_with("claude") && !lower.starts_with("anthropic")) {
    out.env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION", m.id);
    out.env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", m.id);
    out.env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION",
                         s.provider_label + " " + m.id);
  }
  if (m.context_window) {
    out.env.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(*m.context_window));
  }
  return out;
}

// Only the first model reaches Gemini CLI; further models and the context window have no
// counterpart here.
RenderedAgentConfig gemini_output(const ProfileDef& profile, const BridgeSettings& s) {
  RenderedAgentConfig out;
  out.env.emplace_back("GEMINI_API_KEY", s.token);
  out.env.emplace_back("GOOGLE_API_KEY", s.token);
  out.env.emplace_back("GEMINI_DEFAULT_AUTH_TYPE", "gemini-api-key");
  out.env.emplace_back("GOOGLE_GEMINI_BASE_URL",
                       local_api_base_url(profile.id, s.scope, s.target_api_kind, ""));
  out.env.emplace_back("GEMINI_MODEL", s.models.front().id);
  return out;
}

// The one builder that writes a settings file, lists every model and depends on the client API
// kind, which decides both the SDK package and the URL suffix. Kinds other than "openai-chat" and
// "anthropic" get "@ai-sdk/openai" with "/v1".
RenderedAgentConfig opencode_output(const ProfileDef& profile, std::string_view client_api_kind,
                                    const BridgeSettings& s) {
  const std::string_view suffix = client_api_kind == "anthropic" ? "" : "/v1";
  const std::string_view package = client_api_kind == "openai-chat" ? "@ai-sdk/openai-compatible"
                                   : client_api_kind == "anthropic" ? "@ai-sdk/anthropic"
                                                                    : "@ai-sdk/openai";
  json::Json models = json::Json::object();
  for (const auto& m : s.models) models[m.id] = json::Json{{"name", m.id}};
  json::Json options = json::Json::object();
  options["baseURL"] = local_api_base_url(profile.id, s.scope, s.target_api_kind, suffix);
  // OpenCode replaces this placeholder from its environment, so the file holds no token. The
  // variable name must stay equal to the one put in `out.env` below.
  options["apiKey"] = "{env:QUILLBAY_OPENCODE_API_KEY}";
  options["setCacheKey"] = true;
  json::Json provider = json::Json::object();
  provider["npm"] = package;
  provider["name"] = s.provider_label;
  provider["options"] = std::move(options);
  provider["models"] = std::move(models);
  json::Json config = json::Json::object();
  config["$schema"] = "https://opencode.ai/config.json";
  // OpenCode names a model as provider/model, for example "acme/gpt-x". The part before the slash
  // must be the key under "provider" below.
  config["model"] = fmt::format("{}/{}", profile.provider, s.models.front().id);
  config["provider"] = json::Json::object();
  config["provider"][profile.provider] = std::move(provider);

  RenderedAgentConfig out;
  std::string text;
  // A failure to serialise does not stop the launch: the file then holds an empty object, without
  // provider or model.
  try {
    text = json::to_pretty(config);
  } catch (...) {
    text = "{}";
  }
  out.settings_files.push_back({"opencode.json", std::move(text)});
  out.env.emplace_back("QUILLBAY_OPENCODE_API_KEY", s.token);
  // The file name here must equal the one pushed to settings_files above.
  out.state_file_env = render::StateFileEnv{"OPENCODE_CONFIG", "opencode.json"};
  return out;
}

}  // namespace

std::string local_api_base_url(std::string_view profile_id, std::string_view scope,
                               std::string_view target_api_kind, std::string_view suffix) {
  return fmt::format("http://127.0.0.1:{}{}/{}/{}/{}{}", kLocalApiPort, kLocalApiPrefix, profile_id,
                     scope, target_api_kind, suffix);
}

void push_provider_override(std::vector<std::string>& args, std::string_view prefix,
                            std::string_view key, std::string_view value) {
  render::push_config_override(args, fmt::format("{}.{}", prefix, key), value);
}

std::optional<BridgeModel> to_bridge_model(const EndpointDef& endpoint,
                                           const BridgeModelEntry& entry) {
  const std::string upstream(text::trim_unicode_whitespace(entry.upstream_model));
  if (upstream.empty()) return std::nullopt;
  std::string id(text::trim_unicode_whitespace(entry.model_id));
  if (id.empty()) return std::nullopt;
  // An upstream name the catalog doesn't know is kept as it is. The model is then still offered,
  // but without a context window or catalog capabilities.
  const std::string name = endpoint.canonical_model_id(upstream).value_or(upstream);
  const ModelDef* model = endpoint.find_model(name);
  const ContentCapabilities& base = endpoint.capabilities.content;
  // A named object, because `cat` is a reference that must stay valid until the end of the
  // function.
  const ContentCapabilities none{};
  const ContentCapabilities& cat = model ? model->capabilities : none;
  BridgeModel out;
  out.id = std::move(id);
  out.context_window = model ? model->context_window : std::nullopt;
  // Any of the three sources can switch a capability on and none can switch it off: false, true,
  // false gives true.
  out.capabilities.image_input =
      base.image_input || cat.image_input || entry.capabilities.image_input;
  out.capabilities.file_input = base.file_input || cat.file_input || entry.capabilities.file_input;
  out.capabilities.web_search = base.web_search || cat.web_search || entry.capabilities.web_search;
  return out;
}

render::RenderResult<RenderedAgentConfig> render_bridge_launch(
    const ProfileDef& profile, std::string_view agent_id, std::string_view client_api_kind,
    std::string_view target_api_kind, std::span<const BridgeModelEntry> entries) {
  const ProviderCatalog* provider = catalog::find_provider(profile.provider);
  if (!provider) return fail(fmt::format("unknown provider '{}'", profile.provider));

  auto config_it = profile.api_configs.find(std::string(target_api_kind));
  if (config_it == profile.api_configs.end() || !config_it->second.enabled) {
    return fail(fmt::format("profile '{}' does not expose bridge target '{}'", profile.id,
                            target_api_kind));
  }
  const ProfileApiConfig& config = config_it->second;

  // A configured endpoint_id has to match exactly. If it doesn't, the launch fails below instead
  // of falling back to the first endpoint of the kind.
  const EndpointDef* endpoint = config.endpoint_id
                                    ? provider->find_endpoint(target_api_kind, *config.endpoint_id)
                                    : provider->find_endpoint(target_api_kind);
  if (!endpoint) {
    std::string message = fmt::format("provider '{}' does not expose bridge target '{}'",
                                      provider->id, target_api_kind);
    if (config.endpoint_id) message += fmt::format(" endpoint_id '{}'", *config.endpoint_id);
    return fail(std::move(message));
  }

  // The key itself is not put in the result. Checking it here reports a missing credential before
  // the agent is started.
  if (profile.auth_mode == AuthMode::ApiKey) {
    auto key = profile.credentials.find("api_key");
    if (key == profile.credentials.end() || text::is_blank(key->second)) {
      return fail(fmt::format("profile '{}' has no api_key credential", profile.id));
    }
  }

  // An unreadable token and a blank one end in the same error. The trimmed text is copied into an
  // owned string that is later moved into the settings.
  auto stored = auth::read_local_api_token();
  std::string token(stored ? text::trim_unicode_whitespace(stored->token) : std::string_view());
  if (token.empty()) return fail("local API bridge auth token is unavailable; restart Quillbay");

  // The order of choice is the config's own model, its first enabled model, then the endpoint's
  // first catalog model. A default is required even when `entries` brings models of its own.
  std::optional<std::string> default_model = config.model;
  if (!default_model) {
    for (const auto& m : config.models) {
      if (m.enabled) {
        default_model = m.id;
        break;
      }
    }
  }
  if (!default_model && !endpoint->models.empty()) default_model = endpoint->models.front().id;
  if (!default_model || default_model->empty()) {
    return fail(fmt::format("profile '{}' has no model configured for bridge target '{}'",
                            profile.id, target_api_kind));
  }

  std::vector<BridgeModelEntry> chosen(entries.begin(), entries.end());
  // Without entries the default model serves as both the upstream id and the id the agent sees.
  if (chosen.empty()) chosen.push_back({*default_model, *default_model, {}});
  BridgeSettings s;
  // Entries with a blank id are dropped silently; it is an error only when none remains.
  for (const auto& e : chosen) {
    if (auto m = to_bridge_model(*endpoint, e)) s.models.push_back(std::move(*m));
  }
  if (s.models.empty()) {
    return fail(fmt::format("profile '{}' has no models configured for bridge target '{}'",
                            profile.id, target_api_kind));
  }
  s.target_api_kind = std::string(target_api_kind);
  // Agent "codex" with client kind "openai-responses" gives "codex-openai-responses", which
  // becomes one path segment of the base URL.
  s.scope = fmt::format("{}-{}", agent_id, client_api_kind);
  s.provider_label = provider->label;
  s.token = std::move(token);
  s.reasoning_effort = config.reasoning_effort.value_or("medium");

  // An agent id without a builder is reported only here, after the earlier checks have passed.
  if (agent_id == "codex" || agent_id == "codex-desktop") return codex_output(profile, s);
  if (agent_id == "claude" || agent_id == "claude-desktop") return claude_output(profile, s);
  if (agent_id == "gemini") return gemini_output(profile, s);
  if (agent_id == "opencode") return opencode_output(profile, client_api_kind, s);
  return fail(fmt::format("bridge launch is not wired for '{}'", agent_id));
}

}  // namespace qb::profiles::bridge_launch
