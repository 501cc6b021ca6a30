#pragma once

// The legacy profile pass: which model profile files of the data directory must be rewritten in
// today's ProfileDef form, and their new text. It only plans; the migration driver backs the
// files up and writes them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/migration/change.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile.h"

namespace qb::migration {

// One Write change per profile file of "profiles" (files named *.json, by file name in byte
// order) that holds an older layout, an old provider, endpoint or label, or a local agent API
// key other than the stored agent token; nothing for a current profile. Never fails: a file
// that cannot be read, parsed or converted is skipped with a warning carrying `path` and
// `error` (whose text never quotes the file's values), and a folder that cannot be listed ends
// the pass with one. A missing folder is silent.
std::vector<MigrationChange> legacy_profile_changes(const std::filesystem::path& data_dir);

// Whether some connection of a profile document has a "bridge" object one of whose entries is
// an object with an "upstreamModel" or a "fakeModelId" key.
bool has_legacy_bridge_models(const json::Json& document);

// The endpoint id that the catalog uses today for an older one of DashScope's plans
// ("coding-cn", "standard-cn", "coding-global", "standard-global"); any other id unchanged.
std::optional<std::string> rename_legacy_endpoint_id(std::optional<std::string> endpoint_id);

// The model that requests of one API kind use: the config's model, else its first enabled model
// with an id, else the first model of its catalog endpoint; all trimmed, none when blank.
std::optional<std::string> effective_kind_model(const profiles::ProviderCatalog& provider,
                                                std::string_view kind,
                                                const profiles::ProfileApiConfig& config);

// Whether a base URL points at the program's own local agent API: "http://" or "https://"
// (lower case), the host 127.0.0.1 or localhost (any case) with or without a port, and a path
// that starts with "qb/local-agent/" or "local-agent/".
bool is_local_agent_api_url(std::string_view base_url);

}  // namespace qb::migration
