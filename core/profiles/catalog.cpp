/*
 * Loads the built-in provider catalog and answers lookups of providers, endpoints and models.
 * load_catalog reads a manifest and then each file it names, accepting all of them or none.
 * all_providers does this once on first use and keeps the result, while the "custom" provider is
 * built in code and kept separately. find_provider searches both, and the pointers it returns
 * refer to these unchanging static objects, so callers can hold them without owning them.
 */
#include "core/profiles/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/resources/catalog_read.h"
#include "core/resources/embedded.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

using text::trim_unicode_whitespace;

}  // namespace

// Models are tried in order, each by id and then by its aliases, before the next is looked at. An
// alias of an earlier model therefore wins over an equal id of a later one. Aliases are trimmed
// for the comparison, model ids are not.
const ModelDef* EndpointDef::find_model(std::string_view name) const {
  std::string_view wanted = trim_unicode_whitespace(name);
  if (wanted.empty()) return nullptr;
  for (const ModelDef& model : models) {
    if (model.id == wanted) return &model;
    for (const std::string& alias : model.aliases) {
      if (trim_unicode_whitespace(alias) == wanted) return &model;
    }
  }
  return nullptr;
}

// The base name goes first: "m1[x]" yields "m1" if that model exists. The whole name is tried
// next, so an id or alias that itself contains brackets can still be found.
std::optional<std::string> EndpointDef::canonical_model_id(std::string_view name) const {
  if (auto base = catalog::strip_model_suffix(name)) {
    if (const ModelDef* model = find_model(*base)) return model->id;
  }
  if (const ModelDef* model = find_model(name)) return model->id;
  return std::nullopt;
}

// Without an endpoint_id the first endpoint of the type wins, which makes the order of endpoints
// in the catalog significant.
const EndpointDef* ProviderCatalog::find_endpoint(
    std::string_view api_type, std::optional<std::string_view> endpoint_id) const {
  for (const EndpointDef& endpoint : endpoints) {
    if (endpoint.api_type != api_type) continue;
    if (!endpoint_id || endpoint.effective_id() == *endpoint_id) return &endpoint;
  }
  return nullptr;
}

// Some fields are written only when they differ from the usual: append_v1_path only when false,
// auth_header only when true. A consumer must read their absence as true and false respectively. A
// provider's icon and homepage are written as null when unset, unlike an endpoint's id and label,
// which are left out.
json::Json ProviderCatalog::to_json() const {
  json::Json endpoints_json = json::Json::array();
  for (const EndpointDef& e : endpoints) {
    json::Json out = json::Json::object();
    if (e.id) out["id"] = *e.id;
    if (e.label) out["label"] = *e.label;
    out["api_type"] = e.api_type;
    out["default_base_url"] = e.default_base_url;
    if (!e.append_v1_path) out["append_v1_path"] = false;
    if (!e.headers.empty()) out["headers"] = json::to_json(e.headers);
    if (e.auth_header) out["auth_header"] = true;
    out["models"] = json::to_json(e.models);
    out["capabilities"] = json::to_json(e.capabilities);
    out["auth_modes"] = json::to_json(e.auth_modes);
    endpoints_json.push_back(std::move(out));
  }
  json::Json out = json::Json::object();
  out["id"] = id;
  out["label"] = label;
  out["icon"] = icon ? json::Json(*icon) : json::Json(nullptr);
  out["homepage"] = homepage ? json::Json(*homepage) : json::Json(nullptr);
  out["endpoints"] = std::move(endpoints_json);
  return out;
}

std::expected<ProviderCatalog, json::ReadError> ProviderCatalog::from_json(std::string_view text) {
  return json::read_record<ProviderCatalog>(text);
}

std::expected<ProfileCatalogManifest, json::ReadError> ProfileCatalogManifest::from_json(
    std::string_view text) {
  return json::read_record<ProfileCatalogManifest>(text);
}

}  // namespace qb::profiles

namespace qb::profiles::catalog {
namespace {

constexpr std::string_view kEmbeddedFolder = "providers/";

std::string in_quotes(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// Accepts a plain name such as "acme.json" that stays directly inside the catalog folder.
// Separators and ".." are refused, so "a/b.json" and "a..json" both fail.
bool valid_file_name(std::string_view file) {
  return !trim_unicode_whitespace(file).empty() && file.find('/') == std::string_view::npos &&
         file.find('\\') == std::string_view::npos && file.find("..") == std::string_view::npos &&
         file.size() >= 5 && file.ends_with(".json");
}

// Makes an endpoint with a single API key mode. The field name must stay "api_key", as the
// templates refer to it by that name. No models are listed, so a profile using it can't fall back
// to a catalog model.
EndpointDef custom_endpoint(std::string api_type, EndpointCapabilities capabilities,
                            std::map<std::string, std::string> env,
                            std::vector<SettingsFileTemplate> files) {
  FieldDef key;
  key.name = "api_key";
  key.label = "API key";
  key.secret = true;
  key.required = true;
  AuthModeDef mode{.mode = "api_key",
                   .label = "Use API key",
                   .fields = {std::move(key)},
                   .render = RenderRules{std::move(env), std::move(files)}};
  EndpointDef endpoint;
  endpoint.api_type = std::move(api_type);
  endpoint.capabilities = capabilities;
  endpoint.auth_modes.push_back(std::move(mode));
  return endpoint;
}

// The double-brace parts are left in the text as placeholders for rendering, and `effort` may be
// such a placeholder itself. The top-level keys must come before the [model_providers.custom]
// header, because TOML assigns any key after a header to that table.
std::string custom_config_toml(std::string_view effort, std::string_view wire_api) {
  return "model = \"{{model}}\"\nmodel_provider = \"custom\"\nmodel_reasoning_effort = \"" +
         std::string(effort) +
         "\"\ndisable_response_storage = true\n\n[model_providers.custom]\nname = "
         "\"Custom\"\nbase_url = \"{{base_url}}\"\nwire_api = \"" +
         std::string(wire_api) + "\"\nsupports_websockets = false\nrequires_openai_auth = true\n";
}

ProviderCatalog build_custom_provider() {
  const SettingsFileTemplate auth_json{"auth.json",
                                       "{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n"};
  const std::map<std::string, std::string> openai_env{{"OPENAI_API_KEY", "{{api_key}}"}};
  ProviderCatalog custom;
  custom.id = "custom";
  custom.label = "Custom";
  custom.icon = "\u2728";
  custom.endpoints.push_back(custom_endpoint("anthropic", {},
                                             {{"ANTHROPIC_API_KEY", "{{api_key}}"},
                                              {"ANTHROPIC_BASE_URL", "{{base_url}}"},
                                              {"ANTHROPIC_MODEL", "{{model}}"}},
                                             {}));
  // This is the one custom endpoint that declares reasoning effort, so its template takes the
  // effort as a placeholder; the chat endpoint below writes a fixed "high".
  custom.endpoints.push_back(custom_endpoint(
      "openai-responses", EndpointCapabilities{.reasoning_effort = true, .content = {}}, openai_env,
      {{"config.toml", custom_config_toml("{{reasoning_effort}}", "responses")}, auth_json}));
  custom.endpoints.push_back(
      custom_endpoint("openai-chat", {}, openai_env,
                      {{"config.toml", custom_config_toml("high", "chat")}, auth_json}));
  return custom;
}

}  // namespace

// Splits at the last "[": "m1[x]" gives "m1" and "a[b][c]" gives "a[b]". There is no result for
// "m1", "m1[" or "[x]", where the suffix is absent, unclosed or has nothing before it. The result
// is a view into the caller's text and must not outlive it.
std::optional<std::string_view> strip_model_suffix(std::string_view name) {
  std::string_view trimmed = trim_unicode_whitespace(name);
  std::size_t open = trimmed.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  if (open + 1 == trimmed.size() || !trimmed.ends_with(']')) return std::nullopt;
  std::string_view base = trim_unicode_whitespace(trimmed.substr(0, open));
  if (base.empty()) return std::nullopt;
  return base;
}

// The first defect ends the load with an error that names the entry, and providers read up to then
// are discarded. Id, file name and duplicates are checked before `lookup` is called, so it
// receives only names that passed valid_file_name. Providers keep the order of the manifest.
std::expected<std::vector<ProviderCatalog>, std::string> load_catalog(
    std::string_view manifest_text, const CatalogFileLookup& lookup) {
  auto manifest = ProfileCatalogManifest::from_json(manifest_text);
  if (!manifest) {
    return std::unexpected("profile-catalog: failed to parse manifest.json: " +
                           manifest.error().message());
  }
  std::vector<ProviderCatalog> providers;
  providers.reserve(manifest->providers.size());
  std::set<std::string, std::less<>> seen;
  for (const ProfileCatalogManifestEntry& entry : manifest->providers) {
    const std::string& id = entry.id;
    const std::string& file = entry.file;
    if (trim_unicode_whitespace(id).empty()) {
      return std::unexpected("profile-catalog: manifest contains an empty provider id");
    }
    if (!valid_file_name(file)) {
      return std::unexpected("profile-catalog: manifest entry " + in_quotes(id) +
                             " has invalid file " + in_quotes(file));
    }
    if (!seen.insert(id).second) {
      return std::unexpected("profile-catalog: duplicate provider id " + in_quotes(id));
    }
    std::optional<std::string_view> bytes = lookup(file);
    if (!bytes) {
      return std::unexpected("profile-catalog: manifest entry " + in_quotes(id) +
                             " references missing file " + in_quotes(file));
    }
    if (!text::is_valid_utf8(*bytes)) {
      return std::unexpected("profile-catalog: manifest entry " + in_quotes(id) + " file " +
                             in_quotes(file) + " is not valid UTF-8");
    }
    auto provider = ProviderCatalog::from_json(*bytes);
    if (!provider) {
      return std::unexpected("profile-catalog: failed to parse " + file + " for provider " +
                             in_quotes(id) + ": " + provider.error().message());
    }
    // Duplicates were checked on the manifest's ids, but find_provider compares the ids inside the
    // files. Requiring the two to be equal carries the uniqueness over to the loaded providers.
    if (provider->id != id) {
      return std::unexpected("profile-catalog: manifest id " + in_quotes(id) +
                             " does not match file " + in_quotes(file) + " id " +
                             in_quotes(provider->id));
    }
    providers.push_back(std::move(*provider));
  }
  return providers;
}

std::vector<ProviderCatalog> load_embedded_catalog() {
  auto lookup = [](std::string_view file) {
    return resources::embedded_file(std::string(kEmbeddedFolder) + std::string(file));
  };
  std::optional<std::string_view> manifest = lookup("manifest.json");
  // A missing manifest is passed on as empty text, which isn't valid JSON, so it ends in the same
  // error path as a damaged one.
  auto providers = load_catalog(manifest.value_or(std::string_view{}), lookup);
  if (!providers) {
    // If this call returns, the catalog is simply empty and find_provider can still give the
    // custom provider.
    resources::catalog_defect(providers.error());
    return {};
  }
  return std::move(*providers);
}

std::span<const ProviderCatalog> all_providers() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // returned span refers to it and stays valid after the call.
  static const std::vector<ProviderCatalog> providers = load_embedded_catalog();
  return providers;
}

// Sorts pointers so that whole providers are not copied. Labels are compared without ASCII case,
// and the stable sort leaves labels such as "Acme" and "acme" in the order they came in. Hidden
// providers are left out here but can still be found by id.
json::Json picker_json(std::span<const ProviderCatalog> providers) {
  std::vector<const ProviderCatalog*> shown;
  for (const ProviderCatalog& provider : providers) {
    if (!provider.hidden_from_picker) shown.push_back(&provider);
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const ProviderCatalog* a, const ProviderCatalog* b) {
                     return text::ascii_lower(a->label) < text::ascii_lower(b->label);
                   });
  json::Json out = json::Json::array();
  for (const ProviderCatalog* provider : shown) out.push_back(provider->to_json());
  return out;
}

const ProviderCatalog& custom_provider() {
  static const ProviderCatalog custom = build_custom_provider();
  return custom;
}

const ProviderCatalog* find_provider(std::string_view id) {
  // Tested first, so the built-in definition takes precedence over a catalog entry with the same
  // id, and this lookup doesn't load the catalog.
  if (id == "custom") return &custom_provider();
  for (const ProviderCatalog& provider : all_providers()) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

}  // namespace qb::profiles::catalog
