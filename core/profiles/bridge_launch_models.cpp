/*
 * Builds the ordered list of models the bridge offers and finds the catalog endpoint behind an API
 * kind. bridge_model_entries takes names either from the user's preference or from the default
 * model plus a model list, passes each through make_bridge_model_entry, and ends with
 * dedupe_bridge_model_entries. Since deduplication keeps the first occurrence, the order of
 * insertion decides which model comes first, and the launch code uses that one as the agent's
 * starting model.
 */
#include "core/profiles/bridge_launch_models.h"

#include <algorithm>

#include "core/profiles/agent_connection.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

// The result points into `configs`, so callers must copy what they need before that vector goes
// away. Ids are compared without trimming.
const ProfileModelConfig* find_config(const std::vector<ProfileModelConfig>& configs,
                                      std::string_view id) {
  const auto it = std::find_if(configs.begin(), configs.end(),
                               [&](const ProfileModelConfig& c) { return c.id == id; });
  return it == configs.end() ? nullptr : &*it;
}

}  // namespace

// A config that is on but has all its models disabled gives an empty list, not none. Callers that
// want a fallback must test for both, as bridge_model_entries does.
std::optional<std::vector<ProfileModelConfig>> enabled_model_configs(const ProfileDef& profile,
                                                                     std::string_view api_kind) {
  const auto config = api_config_for(profile, api_kind);
  if (!config || !config->enabled) return std::nullopt;
  std::vector<ProfileModelConfig> out;
  for (const auto& model : config->models) {
    if (model.enabled) out.push_back(model);
  }
  return out;
}

const EndpointDef* catalog_endpoint_with_provider(const ProfileDef& profile,
                                                  const ProviderCatalog* provider,
                                                  std::string_view api_kind) {
  if (!provider) return nullptr;
  const auto config = api_config_for(profile, api_kind);
  std::optional<std::string_view> endpoint_id;
  // The endpoint_id of a disabled config is ignored, and the first endpoint of the kind is taken.
  // The view refers to text held by `config`, which stays alive until the lookup returns.
  if (config && config->enabled && config->endpoint_id) endpoint_id = *config->endpoint_id;
  return provider->find_endpoint(api_kind, endpoint_id);
}

const EndpointDef* catalog_endpoint_for(const ProfileDef& profile, std::string_view api_kind) {
  return catalog_endpoint_with_provider(profile, catalog::find_provider(profile.provider),
                                        api_kind);
}

}  // namespace qb::profiles

namespace qb::profiles::bridge_launch {

BridgeModelEntry make_bridge_model_entry(const ProfileDef& profile, std::string_view api_kind,
                                         std::string_view name,
                                         std::optional<std::string_view> fake_id,
                                         ContentCapabilities capabilities) {
  const std::string_view n = text::trim_unicode_whitespace(name);
  std::optional<std::string> upstream;
  if (const auto configs = enabled_model_configs(profile, api_kind); configs && !n.empty()) {
    // The name without its suffix is tried first so that the suffix stays out of the upstream id.
    // With "m1" enabled, "m1[x]" gives upstream "m1" and agent-facing id "m1[x]". If only "m1[x]"
    // is configured, the whole name matches in the second step.
    if (const auto base = catalog::strip_model_suffix(n)) {
      if (const auto* found = find_config(*configs, *base)) upstream = found->id;
    }
    if (!upstream) {
      if (const auto* found = find_config(*configs, n)) upstream = found->id;
    }
  }
  // The catalog may have no answer either; `upstream` then stays empty and the trimmed name is
  // used at the end.
  if (!upstream) {
    if (const EndpointDef* endpoint = catalog_endpoint_for(profile, api_kind)) {
      upstream = endpoint->canonical_model_id(n);
    }
  }
  std::string model_id(n);
  if (auto fake = text::non_blank(fake_id)) model_id = std::move(*fake);
  return BridgeModelEntry{upstream.value_or(std::string(n)), std::move(model_id), capabilities};
}

std::vector<BridgeModelEntry> bridge_model_entries(const ProfileDef& profile,
                                                   const ProfileBridgePreference* preference,
                                                   std::string_view target_api_kind) {
  std::vector<BridgeModelEntry> entries;
  // A preference that lists models is final. If every one of them lacks an upstream model, the
  // result is empty and the defaults below are not consulted.
  if (preference && !preference->models.empty()) {
    for (const auto& model : preference->models) {
      if (!model.upstream_model) continue;
      // Owns the trimmed text that the view passed below refers to, so it must live through the
      // call.
      const auto fake = text::non_blank(model.fake_model_id);
      entries.push_back(make_bridge_model_entry(
          profile, target_api_kind, text::trim_unicode_whitespace(*model.upstream_model),
          fake ? std::optional<std::string_view>(*fake) : std::nullopt, model.capabilities));
    }
    return dedupe_bridge_model_entries(std::move(entries));
  }

  const auto config = api_config_for(profile, target_api_kind);
  const bool config_on = config && config->enabled;
  const EndpointDef* endpoint = catalog_endpoint_for(profile, target_api_kind);
  // Blank ids are skipped at each stage, so a blank configured model falls through to the first
  // enabled one and then to the catalog.
  std::optional<std::string> default_model;
  if (config_on) default_model = text::non_blank(config->model);
  if (!default_model && config_on) {
    for (const auto& model : config->models) {
      if (!model.enabled) continue;
      if (auto id = text::non_blank(model.id)) {
        default_model = std::move(id);
        break;
      }
    }
  }
  if (!default_model && endpoint && !endpoint->models.empty()) {
    default_model = text::non_blank(endpoint->models.front().id);
  }
  // Goes in first to lead the list, without capabilities. Its repetition in the list below is
  // merged into it: default "b" with configs "a" and "b" (image input) gives "b" (image input),
  // then "a".
  if (default_model) {
    entries.push_back(
        make_bridge_model_entry(profile, target_api_kind, *default_model, std::nullopt, {}));
  }

  if (const auto configs = enabled_model_configs(profile, target_api_kind);
      configs && !configs->empty()) {
    for (const auto& model : *configs) {
      const auto id = text::non_blank(model.id);
      if (!id) continue;
      entries.push_back(
          make_bridge_model_entry(profile, target_api_kind, *id, std::nullopt, model.capabilities));
    }
  } else if (endpoint) {
    for (const auto& model : endpoint->models) {
      const auto id = text::non_blank(model.id);
      if (!id) continue;
      entries.push_back(make_bridge_model_entry(profile, target_api_kind, *id, std::nullopt, {}));
    }
  }
  return dedupe_bridge_model_entries(std::move(entries));
}

std::vector<BridgeModelEntry> dedupe_bridge_model_entries(std::vector<BridgeModelEntry> entries) {
  std::vector<BridgeModelEntry> kept;
  for (auto& entry : entries) {
    if (entry.upstream_model.empty() || entry.model_id.empty()) continue;
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const BridgeModelEntry& k) {
      return k.model_id == entry.model_id;
    });
    // Only the agent-facing id is compared. When two entries share it but differ in upstream
    // model, the first one's upstream stays and the later entry contributes just its capabilities.
    if (it == kept.end()) {
      kept.push_back(std::move(entry));
      continue;
    }
    it->capabilities.image_input |= entry.capabilities.image_input;
    it->capabilities.file_input |= entry.capabilities.file_input;
    it->capabilities.web_search |= entry.capabilities.web_search;
  }
  return kept;
}

}  // namespace qb::profiles::bridge_launch
