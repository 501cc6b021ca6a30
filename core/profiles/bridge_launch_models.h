#pragma once

// The models that the local API bridge offers an agent for one profile and target API kind:
// from the user's bridge preference, else the target kind's default model, its enabled model
// list or the catalog endpoint's models. Each entry maps the id the agent asks for to the id
// sent upstream. Also the lookups of the catalog endpoint that serves one API kind of a profile.
//
// Nothing here fails: missing configs, providers or endpoints only shorten the list. Names are
// trimmed of white space and compared exactly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/catalog.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"

namespace qb::profiles {

// The enabled model configs of `api_kind`, in order; none when the profile has no config for
// the kind or it is disabled.
std::optional<std::vector<ProfileModelConfig>> enabled_model_configs(const ProfileDef& profile,
                                                                     std::string_view api_kind);

// The catalog endpoint of `provider` for `api_kind`, chosen by the kind's "endpoint_id" when
// its config is enabled; none without a provider or a matching endpoint.
const EndpointDef* catalog_endpoint_with_provider(const ProfileDef& profile,
                                                  const ProviderCatalog* provider,
                                                  std::string_view api_kind);

// The same with the profile's own catalog provider.
const EndpointDef* catalog_endpoint_for(const ProfileDef& profile, std::string_view api_kind);

}  // namespace qb::profiles

namespace qb::profiles::bridge_launch {

struct BridgeModelEntry {
  std::string upstream_model;  // the id sent to the provider
  std::string model_id;        // the id the agent sees and asks for; unique within a list
  ContentCapabilities capabilities;
  bool operator==(const BridgeModelEntry&) const = default;
};

// One entry for the requested `name`: the upstream id is the enabled model config that the
// name (first without a trailing "[...]" suffix, then whole) names, else the catalog id it
// selects, else the trimmed name; the agent-facing id is `fake_id` (trimmed) when given, else
// the trimmed name with any suffix.
BridgeModelEntry make_bridge_model_entry(const ProfileDef& profile, std::string_view api_kind,
                                         std::string_view name,
                                         std::optional<std::string_view> fake_id,
                                         ContentCapabilities capabilities);

// The offered models for `target_api_kind`: the preference's models when it lists any;
// otherwise the default model followed by the enabled model configs, or by the catalog
// endpoint's models when there are none. Deduplicated.
std::vector<BridgeModelEntry> bridge_model_entries(const ProfileDef& profile,
                                                   const ProfileBridgePreference* preference,
                                                   std::string_view target_api_kind);

// Drops entries with an empty upstream or agent-facing id and merges entries with the same
// agent-facing id into the first one (capabilities ORed), keeping first-seen order.
std::vector<BridgeModelEntry> dedupe_bridge_model_entries(std::vector<BridgeModelEntry> entries);

}  // namespace qb::profiles::bridge_launch
