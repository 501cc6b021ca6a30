/*
 * Plans the rewrite of old profile files into the current form, without writing anything itself.
 * Each file is read, checked for UTF-8 and parsed; old keys are moved in the raw document, then
 * the typed legacy profile gets its provider fixes, its API configs, its bridge mappings and its
 * local agent key. The order matters: the catalog is searched by the fixed provider id, and the
 * bridge and key steps read the finished configs. The result must pass the catalog check before it
 * is rendered. A failing file is dropped with a warning and the pass goes on.
 */
#include "core/migration/legacy_profiles.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/auth/auth.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/json/redact.h"
#include "core/log/log.h"
#include "core/migration/json_files.h"
#include "core/platform/error.h"
#include "core/profiles/bridge_default.h"
#include "core/profiles/legacy_profile.h"
#include "core/profiles/store.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::migration {
namespace {

using json::Json;
using profiles::LegacyApiTypeOverrides;
using profiles::MigrationProfile;
using profiles::ProfileApiConfig;
using profiles::ProviderCatalog;

// The base URL of Kimi's coding endpoint in older releases, compared without trailing "/".
constexpr std::string_view kLegacyKimiCodingBaseUrl = "https://api.kimi.com/coding";

// All skips of a file or folder are logged here, so their records share the fields path and error,
// in that order.
void skip(std::string_view message, const std::filesystem::path& path, std::string error) {
  log::write(log::Level::Warn, kLogTarget, message,
             {{"path", text::path_display(path)}, {"error", std::move(error)}});
}

// A reader's error text without the values it quotes: a misplaced key must not reach the log.
std::string read_error_text(const json::ReadError& error) {
  return json::redact_input_values(error.message());
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// An id is old exactly when the rename table changes it, so the old ids are listed in one place.
// An absent id is not old.
bool is_legacy_dashscope_endpoint(const std::optional<std::string>& id) {
  return id && rename_legacy_endpoint_id(id) != id;
}

// Moves "proxy" of every connection to "bridge" (an existing "bridge" wins); whether any was there.
bool move_connection_proxies(Json& document) {
  Json* connections = json::find_member(document, "connections");
  if (connections == nullptr || !connections->is_object()) return false;
  static const std::vector<std::string> kProxy = {"proxy"};
  bool moved = false;
  for (auto& [agent, connection] : connections->items()) {
    if (connection.is_object()) {
      // The call stands left of ||, so it runs for each connection object even after an earlier
      // one was moved. The other way round, the first move would leave later "proxy" keys in
      // place.
      moved = profiles::move_legacy_keys(connection, "bridge", kProxy) || moved;
    }
  }
  return moved;
}

void fix_dashscope(MigrationProfile& p) {
  // Only the exact old label is replaced; a label such as "D" stays as it is.
  if (p.label == "Qwen / DashScope") p.label = "Alibaba DashScope";
  // Overrides are renamed too, because their endpoint ids are later used to search the catalog
  // when API configs are built from them.
  for (auto& [kind, o] : p.overrides) o.endpoint_id = rename_legacy_endpoint_id(o.endpoint_id);
  for (auto& [kind, c] : p.api_configs) c.endpoint_id = rename_legacy_endpoint_id(c.endpoint_id);
}

// Kimi's coding plan used the generic anthropic endpoint with its own base URL.
void fix_kimi_coding(MigrationProfile& p) {
  auto fix = [](std::optional<std::string>& endpoint_id, std::optional<std::string>& base_url) {
    // A missing id counts as the generic endpoint; any other id is kept.
    if (!endpoint_id || *endpoint_id == "anthropic") endpoint_id = "kimi-coding";
    if (base_url && without_trailing_slashes(*base_url) == kLegacyKimiCodingBaseUrl) {
      base_url.reset();
    }
  };
  // The lookup creates a missing override on purpose: a listed "anthropic" kind without one must
  // still get the "kimi-coding" endpoint. An extra override does no harm, since overrides are read
  // only for listed kinds.
  LegacyApiTypeOverrides& o = p.overrides["anthropic"];
  fix(o.endpoint_id, o.base_url);
  // Here nothing may be created: a new config would make the conversion of the listed kind pass
  // over its override.
  if (auto it = p.api_configs.find("anthropic"); it != p.api_configs.end()) {
    fix(it->second.endpoint_id, it->second.base_url);
  }
}

// Azure serves only the Responses API now.
void move_azure_chat_to_responses(MigrationProfile& p) {
  if (contains(p.api_types, "openai-chat")) {
    // The override is taken out in either case. If "openai-responses" is listed as well, it is not
    // put back, and the chat override is dropped when the node goes out of scope.
    auto taken = p.overrides.extract("openai-chat");
    std::erase(p.api_types, "openai-chat");
    if (!contains(p.api_types, "openai-responses")) {
      p.api_types.emplace_back("openai-responses");
      // An override already stored for "openai-responses" wins, since try_emplace does not replace
      // it.
      if (taken) p.overrides.try_emplace("openai-responses", std::move(taken.mapped()));
    }
  }
  // Configs move even when "openai-chat" is not in the kinds list. If both configs exist, the one
  // for responses is kept and the chat one is discarded.
  if (auto chat = p.api_configs.extract("openai-chat")) {
    p.api_configs.try_emplace("openai-responses", std::move(chat.mapped()));
  }
}

// The provider fixes; whether any ran.
bool fix_provider(MigrationProfile& p) {
  // Applies a test on endpoint ids to both the overrides and the finished configs, since an old id
  // can be in either.
  auto has_endpoint = [&](auto is) {
    return std::any_of(p.overrides.begin(), p.overrides.end(),
                       [&](const auto& o) { return is(o.second.endpoint_id); }) ||
           std::any_of(p.api_configs.begin(), p.api_configs.end(),
                       [&](const auto& c) { return is(c.second.endpoint_id); });
  };
  // The old provider name alone makes a rewrite necessary, so this branch reports a change without
  // looking further.
  if (p.provider == "qwen") {
    p.provider = "dashscope";
    fix_dashscope(p);
    return true;
  }
  if (p.provider == "dashscope") {
    // With neither the old label nor an old endpoint id the profile is current. Reporting a change
    // here would rewrite it on each pass.
    if (p.label != "Qwen / DashScope" && !has_endpoint(is_legacy_dashscope_endpoint)) return false;
    fix_dashscope(p);
    return true;
  }
  if (p.provider == "kimi") {
    p.provider = "moonshot";
    // The coding endpoint concerns the "anthropic" kind alone, so a profile without that kind gets
    // just the new provider name.
    if (contains(p.api_types, "anthropic") || p.api_configs.contains("anthropic")) {
      fix_kimi_coding(p);
    }
    return true;
  }
  auto openai_compatible = [](const std::optional<std::string>& id) {
    return id == "openai-compatible";
  };
  if (p.provider == "gemini") {
    // Either the old sign-in mode or one "openai-compatible" id is enough. After the fix neither
    // is left, so a second pass finds nothing to do.
    if (p.auth_mode != profiles::AuthMode::OauthViaCli && !has_endpoint(openai_compatible)) {
      return false;
    }
    if (p.auth_mode == profiles::AuthMode::OauthViaCli)
      p.auth_mode = profiles::AuthMode::GoogleOauth;
    auto fix = [](std::optional<std::string>& id) {
      if (id == "openai-compatible") id = "gemini-api";
    };
    for (auto& [kind, o] : p.overrides) fix(o.endpoint_id);
    for (auto& [kind, c] : p.api_configs) fix(c.endpoint_id);
    return true;
  }
  if (p.provider == "azure") {
    // Must be tested before the move, which removes the very entries that show the profile is old.
    if (!contains(p.api_types, "openai-chat") && !p.api_configs.contains("openai-chat")) {
      return false;
    }
    move_azure_chat_to_responses(p);
    return true;
  }
  return false;
}

// The API config that a legacy API kind becomes, from its override and the catalog endpoint.
ProfileApiConfig new_api_config(const LegacyApiTypeOverrides& o,
                                const profiles::EndpointDef& endpoint) {
  ProfileApiConfig config;
  config.enabled = true;
  // Without a chosen endpoint the catalog's effective id is stored, so the config names its
  // endpoint explicitly.
  config.endpoint_id = o.endpoint_id.value_or(std::string(endpoint.effective_id()));
  config.base_url = o.base_url;
  // If the catalog has no default URL either, the field stays absent instead of holding an empty
  // string.
  if (!config.base_url && !endpoint.default_base_url.empty()) {
    config.base_url = endpoint.default_base_url;
  }
  config.append_v1_path = endpoint.append_v1_path;
  config.model = o.model;
  if (!config.model && !endpoint.models.empty()) config.model = endpoint.models.front().id;
  config.reasoning_effort = o.reasoning_effort;
  config.capabilities = o.capabilities;
  // The config keeps the model text as written, but the list entry gets the trimmed id: " my-model
  // " gives an entry "my-model", placed before the catalog's models. A name the endpoint can
  // resolve, such as "deepseek-v4-pro[1m]", gets no entry of its own, as the catalog model is
  // added below.
  if (auto custom = text::non_blank(o.model); custom && !endpoint.canonical_model_id(*custom)) {
    profiles::ProfileModelConfig& model = config.models.emplace_back();
    model.id = *std::move(custom);
    model.capabilities = o.capabilities.value_or(profiles::ContentCapabilities{});
    model.custom = true;
  }
  for (const profiles::ModelDef& catalog_model : endpoint.models) {
    profiles::ProfileModelConfig& model = config.models.emplace_back();
    model.id = catalog_model.id;
    model.label = catalog_model.label;
    model.context_window = catalog_model.context_window;
    model.capabilities = catalog_model.capabilities;
  }
  return config;
}

// Gives each bridge entry without models the mapping of its legacy upstream and fake model.
void fill_bridge_models(MigrationProfile& p,
                        const std::map<std::string, std::optional<std::string>>& effective) {
  // The kinds that have a config are the candidates when a bridge entry names no target.
  std::vector<std::string> offered;
  for (const auto& [kind, config] : p.api_configs) offered.push_back(kind);
  for (auto& [agent, connection] : p.connections) {
    for (auto& [own_kind, entry] : connection.bridge) {
      // A mapping in the current form wins over the old pair, which is then dropped by to_profile.
      if (!entry.models.empty()) continue;
      std::optional<std::string> upstream = text::non_blank(entry.upstream_model);
      std::optional<std::string> fake = text::non_blank(entry.fake_model_id);
      // Both fields missing or blank means there is nothing to map.
      if (!upstream && !fake) continue;
      // With only a fake model, the upstream is the effective model of the target kind. For
      // example, the fake model "alias" with target "openai-chat" is mapped to the model that the
      // "openai-chat" config uses.
      if (!upstream) {
        std::optional<std::string> target = entry.target_api_type;
        if (!target) target = profiles::default_bridge_api_type(offered, agent, own_kind);
        if (!target) continue;
        auto it = effective.find(*target);
        // Without a known model no mapping is made, so the entry stays without models.
        if (it == effective.end() || !it->second) continue;
        upstream = it->second;
      }
      profiles::ProfileBridgeModelPreference& model = entry.models.emplace_back();
      model.upstream_model = std::move(upstream);
      model.fake_model_id = std::move(fake);
    }
  }
}

// Keeps the key of a profile on the local agent API equal to the agent token; whether it changed.
bool sync_local_agent_key(MigrationProfile& p, const std::optional<std::string>& agent_token) {
  // Without a valid stored token there is nothing to compare with, and the existing key stays.
  if (!agent_token || p.auth_mode != profiles::AuthMode::ApiKey) return false;
  for (const auto& [kind, config] : p.api_configs) {
    // One config with a local URL is enough, because the key belongs to the whole profile; the
    // loop returns at the first one.
    if (!config.base_url || !is_local_agent_api_url(*config.base_url)) continue;
    // Adds a missing key or finds the present one without changing it, so one lookup serves both
    // cases. A key added here is reported as a change too.
    auto [it, added] = p.credentials.try_emplace("api_key", *agent_token);
    // An equal key is no change; otherwise a profile in step with the token would be rewritten on
    // each pass.
    if (!added && it->second == *agent_token) return false;
    it->second = *agent_token;
    return true;
  }
  return false;
}

profiles::ProfileDef to_profile(MigrationProfile&& p) {
  // Consumes the legacy profile. Its kinds list and overrides have no counterpart here, so they
  // must already have been turned into API configs, or their settings are lost.
  profiles::ProfileDef def{
      .id = std::move(p.id),
      .label = std::move(p.label),
      .provider = std::move(p.provider),
      .auth_mode = p.auth_mode,
      .credentials = std::move(p.credentials),
      .api_configs = std::move(p.api_configs),
      .use_settings_proxy = p.use_settings_proxy,
      .provider_settings = p.provider_settings,
      .connections = {},
  };
  for (auto& [agent, legacy] : p.connections) {
    // The lookup creates the connection, so an agent without bridge entries is still carried over.
    profiles::ProfileConnectionPreference& connection = def.connections[agent];
    connection.selected_api_type = std::move(legacy.selected_api_type);
    for (auto& [kind, entry] : legacy.bridge) {
      // The legacy single mapping is not carried over; fill_bridge_models moved it to "models".
      profiles::ProfileBridgePreference& bridge = connection.bridge[kind];
      bridge.enabled = entry.enabled;
      bridge.target_api_type = std::move(entry.target_api_type);
      bridge.models = std::move(entry.models);
      bridge.headers = std::move(entry.headers);
    }
  }
  return def;
}

// The new text of one profile file, or none when it needs nothing or is skipped (logged).
std::optional<std::string> migrate_profile_file(const std::filesystem::path& path,
                                                const std::optional<std::string>& agent_token) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    skip("skipping unreadable profile during migration", path,
         platform::os_error_text(bytes.error().cause));
    return std::nullopt;
  }
  // Tested before parsing, so that bad bytes are reported as an unreadable file and not as a
  // syntax error.
  if (!text::is_valid_utf8(*bytes)) {
    skip("skipping unreadable profile during migration", path,
         "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto document = json::parse(*bytes);
  if (!document) {
    skip("skipping invalid profile during migration", path,
         json::redact_input_values(document.error().message()));
    return std::nullopt;
  }

  // Must come before the typed read, so that entries under the old "proxy" key are read as bridge
  // entries.
  bool rewrite = move_connection_proxies(*document);
  // The mere presence of an old key forces a rewrite, even when its value is empty: "api_types":
  // [] adds no config, but must still disappear from the file.
  if (!rewrite && document->is_object()) {
    rewrite = document->contains("api_types") || document->contains("overrides") ||
              has_legacy_bridge_models(*document);
  }
  auto read = MigrationProfile::from_json_value(*document);
  if (!read) {
    skip("skipping invalid profile during migration", path, read_error_text(read.error()));
    return std::nullopt;
  }
  MigrationProfile& p = *read;
  // The call stands first, so the fixes run even when a rewrite is already due.
  rewrite = fix_provider(p) || rewrite;

  const std::size_t configs_before = p.api_configs.size();
  const ProviderCatalog* provider = profiles::catalog::find_provider(p.provider);
  if (provider == nullptr) {
    skip("skipping incomplete profile migration", path, "unknown provider '" + p.provider + "'");
    return std::nullopt;
  }
  const std::vector<std::string> kinds = p.api_types;
  for (const std::string& kind : kinds) {
    // A config already present wins over the old override. This also covers a kind listed twice:
    // the second turn finds the config that the first one made.
    if (p.api_configs.contains(kind)) continue;
    LegacyApiTypeOverrides none;
    auto o = p.overrides.find(kind);
    // Both choices are existing objects, so the reference binds without a copy and stays valid for
    // this turn of the loop.
    const LegacyApiTypeOverrides& override_of_kind = o != p.overrides.end() ? o->second : none;
    std::optional<std::string_view> endpoint_id;
    if (override_of_kind.endpoint_id) endpoint_id = *override_of_kind.endpoint_id;
    const profiles::EndpointDef* endpoint = provider->find_endpoint(kind, endpoint_id);
    // One kind without an endpoint gives up the whole file, since a partial result would lose that
    // kind's settings.
    if (endpoint == nullptr) {
      skip("skipping incomplete profile migration", path,
           "provider '" + p.provider + "' has no endpoint for legacy api type '" + kind + "'");
      return std::nullopt;
    }
    p.api_configs.emplace(kind, new_api_config(override_of_kind, *endpoint));
  }

  // Computed after the conversion, so that kinds which have just received their config can serve
  // as bridge targets too.
  std::map<std::string, std::optional<std::string>> effective;
  for (const auto& [kind, config] : p.api_configs) {
    effective.emplace(kind, effective_kind_model(*provider, kind, config));
  }
  fill_bridge_models(p, effective);
  const bool key_changed = sync_local_agent_key(p, agent_token);

  // Bridge mappings need no flag of their own: the old keys they come from have already set
  // rewrite.
  if (!rewrite && p.api_configs.size() <= configs_before && !key_changed) return std::nullopt;
  profiles::ProfileDef def = to_profile(std::move(p));
  // Stops a result the catalog check refuses, such as one with a blank label, so the old file
  // stays as it is.
  if (auto checked = profiles::check_against_catalog(def); !checked) {
    skip("skipping invalid profile migration", path, checked.error().chained());
    return std::nullopt;
  }
  // The writer replaces ill-formed UTF-8 instead of failing, so rendering cannot fail here.
  return def.to_pretty_json();
}

}  // namespace

// Looks at keys only, so one with a null or blank value counts too and is cleaned up by the
// rewrite.
bool has_legacy_bridge_models(const Json& document) {
  const Json* connections = json::find_member(document, "connections");
  if (connections == nullptr || !connections->is_object()) return false;
  for (const Json& connection : *connections) {
    const Json* bridge = json::find_member(connection, "bridge");
    if (bridge == nullptr || !bridge->is_object()) continue;
    for (const Json& entry : *bridge) {
      if (entry.is_object() && (entry.contains("upstreamModel") || entry.contains("fakeModelId"))) {
        return true;
      }
    }
  }
  return false;
}

// No new id is itself an old one, so a second renaming changes nothing;
// is_legacy_dashscope_endpoint depends on that. The comparison is case-sensitive: "Coding-CN"
// stays.
std::optional<std::string> rename_legacy_endpoint_id(std::optional<std::string> endpoint_id) {
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"coding-cn", "coding-plan-cn"},
      {"standard-cn", "token-plan-cn"},
      {"coding-global", "coding-plan"},
      {"standard-global", "token-plan"},
  };
  if (!endpoint_id) return endpoint_id;
  for (const auto& [old_id, new_id] : kRenames) {
    if (*endpoint_id == old_id) return std::string(new_id);
  }
  return endpoint_id;
}

std::optional<std::string> effective_kind_model(const ProviderCatalog& provider,
                                                std::string_view kind,
                                                const ProfileApiConfig& config) {
  if (auto model = text::non_blank(config.model)) return model;
  for (const profiles::ProfileModelConfig& model : config.models) {
    // A disabled model is passed over even if it comes first in the list.
    if (!model.enabled) continue;
    if (auto id = text::non_blank(model.id)) return id;
  }
  std::optional<std::string_view> endpoint_id;
  if (config.endpoint_id) endpoint_id = *config.endpoint_id;
  const profiles::EndpointDef* endpoint = provider.find_endpoint(kind, endpoint_id);
  // An endpoint id the catalog does not know gives no model, instead of one from a different
  // endpoint.
  if (endpoint == nullptr || endpoint->models.empty()) return std::nullopt;
  return text::non_blank(endpoint->models.front().id);
}

bool is_local_agent_api_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  // A URL without a slash after the host has no path and cannot match.
  if (slash == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, slash);
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // The whole host is compared, so "user@localhost" does not match.
  const bool loopback = host == "127.0.0.1" || text::ascii_lower(host) == "localhost";
  const std::string_view path = rest.substr(slash + 1);
  // The prefixes end in a slash, so "qb/local-agent" alone does not match.
  return loopback && (path.starts_with("qb/local-agent/") || path.starts_with("local-agent/"));
}

std::vector<MigrationChange> legacy_profile_changes(const std::filesystem::path& data_dir) {
  std::vector<MigrationChange> changes;
  // Read once, so all profiles of a pass are compared with the same token.
  const std::optional<std::string> agent_token = auth::valid_stored_agent_token(data_dir);
  const std::filesystem::path dir = data_dir / "profiles";
  std::error_code ec;
  // The error_code form reports a folder that cannot be opened without throwing.
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      skip("skipping unreadable profiles directory during migration", dir,
           platform::os_error_text(ec));
    }
    return changes;
  }
  std::vector<std::filesystem::path> paths;
  // The paths are collected first, because directory order is unspecified and the plan must have a
  // stable one.
  for (const std::filesystem::path& path : json_files(std::move(listing))) paths.push_back(path);
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const std::filesystem::path& path : paths) {
    if (auto contents = migrate_profile_file(path, agent_token)) {
      changes.push_back({MigrationChange::Write{path, *std::move(contents)}});
    }
  }
  return changes;
}

}  // namespace qb::migration
