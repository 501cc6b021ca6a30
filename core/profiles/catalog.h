#pragma once

// The provider catalog: which model providers a profile can use, their endpoints (one per API
// kind and region or plan), models, sign-in modes, form fields and render rules.
//
// The catalog ships inside the program as "providers/manifest.json" and one file per provider
// below core/resources/embedded/. It is read once per process, on first use, and then handed out
// as read-only records; a catalog that does not load is a defect of the build and aborts the
// process with a message that begins "profile-catalog: ". The provider id "custom" is a separate
// built-in entry that is never part of the list.
//
// Reading a file: keys match exactly; unknown keys are skipped; a repeated key, a missing
// required key, a wrong type, null where the member does not allow it, a negative or fractional
// integer and trailing text each reject the file. Maps of strings keep the last value of a
// repeated name and hold their names in byte order.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/profiles/connection.h"

namespace qb::profiles {

struct ModelDef {
  std::string id;  // the upstream model name
  std::optional<std::string> label;
  std::vector<std::string> aliases;  // compared trimmed
  std::optional<std::uint64_t> context_window;
  ContentCapabilities capabilities;
};

struct EndpointCapabilities {
  bool reasoning_effort = false;
  ContentCapabilities content;
};

struct FieldDef {
  std::string name;  // credential key and template name
  std::string label;
  bool secret = false;
  bool required = false;
  std::optional<std::string> placeholder;
  std::optional<std::string> validate;
};

struct SettingsFileTemplate {
  std::string rel_path;       // relative to the profile's state directory
  std::string template_text;  // "template" in the files
};

struct RenderRules {
  std::map<std::string, std::string> env;  // variable name -> value template
  std::vector<SettingsFileTemplate> settings_files;
};

struct AuthModeDef {
  std::string mode;  // "api_key", "oauth_via_cli" or "google_oauth"
  std::optional<std::string> label;
  std::vector<FieldDef> fields;
  std::optional<RenderRules> render;
};

constexpr bool append_v1_path_default() {
  return true;
}

struct EndpointDef {
  std::optional<std::string> id;  // shared by the endpoints of one region across API kinds
  std::optional<std::string> label;
  std::string api_type;
  std::string default_base_url;  // empty when the user supplies it
  bool append_v1_path = true;
  std::map<std::string, std::string> headers;
  bool auth_header = false;
  std::vector<ModelDef> models;
  EndpointCapabilities capabilities;
  std::vector<AuthModeDef> auth_modes;

  // The id, or the API kind for an endpoint without one.
  std::string_view effective_id() const { return id ? std::string_view(*id) : api_type; }

  // The first model (file order) whose id equals the trimmed name, or one of whose trimmed
  // aliases does; none for an empty or blank name.
  const ModelDef* find_model(std::string_view name) const;

  // The catalog id of the model that the name selects: first by the name without a bracketed
  // suffix ("kimi-k2.6[1m]" -> "kimi-k2.6"), then by the whole trimmed name.
  std::optional<std::string> canonical_model_id(std::string_view name) const;
};

struct ProviderCatalog {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::optional<std::string> homepage;
  bool hidden_from_picker = false;
  std::vector<EndpointDef> endpoints;

  // With an endpoint id: the first endpoint of that API kind whose effective id equals it (no
  // fall-back to the kind's first endpoint). Without: the first endpoint of the kind. Exact
  // comparison, nothing trimmed.
  const EndpointDef* find_endpoint(std::string_view api_type,
                                   std::optional<std::string_view> endpoint_id = {}) const;

  // The form handed to the user interface (write with json::to_compact).
  json::Json to_json() const;

  static std::expected<ProviderCatalog, json::ReadError> from_json(std::string_view text);
};

struct ProfileCatalogManifestEntry {
  std::string id;
  std::string file;
};

struct ProfileCatalogManifest {
  std::vector<ProfileCatalogManifestEntry> providers;

  static std::expected<ProfileCatalogManifest, json::ReadError> from_json(std::string_view text);
};

}  // namespace qb::profiles

namespace qb::profiles::catalog {

// All catalog providers in manifest order (the custom entry not included). Loads the catalog on
// first use; concurrent first callers wait for the one load.
std::span<const ProviderCatalog> all_providers();

// "custom" (exactly) answers the built-in custom entry without loading the catalog; any other id
// is compared byte for byte against the catalog. Null when unknown.
const ProviderCatalog* find_provider(std::string_view id);

// The provider picker's list: the catalog form of every provider not hidden from the picker,
// sorted by label without regard to ASCII letter case (equal labels keep catalog order).
json::Json picker_json(std::span<const ProviderCatalog> providers);

// The built-in provider "custom": three endpoints (anthropic, openai-responses, openai-chat)
// with an empty base URL and an API key; built once per process.
const ProviderCatalog& custom_provider();

// The trimmed name without its trailing "[...]" suffix, itself trimmed; none when the name has
// no such suffix or nothing stands before it. A view into `name`.
std::optional<std::string_view> strip_model_suffix(std::string_view name);

// Finds a catalog file by its name ("manifest.json", "moonshot.json", ...).
using CatalogFileLookup = std::function<std::optional<std::string_view>(std::string_view file)>;

// Builds the provider list from a manifest text and the provider files that `lookup` finds,
// holding them to the catalog's rules; the error is the "profile-catalog: ..." message of the
// first broken rule.
std::expected<std::vector<ProviderCatalog>, std::string> load_catalog(
    std::string_view manifest_text, const CatalogFileLookup& lookup);

// The embedded catalog; aborts the process with the load message when it is faulty. Called
// once, by the first lookup that needs the list.
std::vector<ProviderCatalog> load_embedded_catalog();

}  // namespace qb::profiles::catalog

namespace qb::json {

template <>
struct Describe<profiles::ModelDef> {
  using R = profiles::ModelDef;
  static constexpr std::string_view name = "ModelDef";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      optional_field("label", &R::label, Absent::Null).may_end_array(),
      default_field("aliases", &R::aliases, WriteWhen::NotEmpty),
      optional_field("context_window", &R::context_window).may_end_array(),
      default_field("capabilities", &R::capabilities, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::EndpointCapabilities> {
  using R = profiles::EndpointCapabilities;
  static constexpr std::string_view name = "EndpointCapabilities";
  static constexpr auto fields = std::tuple{
      default_field("reasoning_effort", &R::reasoning_effort),
      default_field("content", &R::content, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::FieldDef> {
  using R = profiles::FieldDef;
  static constexpr std::string_view name = "FieldDef";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("label", &R::label),
      default_field("secret", &R::secret),
      default_field("required", &R::required),
      optional_field("placeholder", &R::placeholder, Absent::Null).may_end_array(),
      optional_field("validate", &R::validate, Absent::Null).may_end_array(),
  };
};

template <>
struct Describe<profiles::SettingsFileTemplate> {
  using R = profiles::SettingsFileTemplate;
  static constexpr std::string_view name = "SettingsFileTemplate";
  static constexpr auto fields = std::tuple{
      field("rel_path", &R::rel_path),
      field("template", &R::template_text),
  };
};

template <>
struct Describe<profiles::RenderRules> {
  using R = profiles::RenderRules;
  static constexpr std::string_view name = "RenderRules";
  static constexpr auto fields = std::tuple{
      default_field("env", &R::env),
      default_field("settings_files", &R::settings_files),
  };
};

template <>
struct Describe<profiles::AuthModeDef> {
  using R = profiles::AuthModeDef;
  static constexpr std::string_view name = "AuthModeDef";
  static constexpr auto fields = std::tuple{
      field("mode", &R::mode),
      optional_field("label", &R::label, Absent::Null).may_end_array(),
      default_field("fields", &R::fields),
      optional_field("render", &R::render, Absent::Null).may_end_array(),
  };
};

// The catalog JSON form of endpoints and providers is written by ProviderCatalog::to_json; these
// descriptions serve reading.
template <>
struct Describe<profiles::EndpointDef> {
  using R = profiles::EndpointDef;
  static constexpr std::string_view name = "EndpointDef";
  static constexpr auto fields = std::tuple{
      optional_field("id", &R::id),
      optional_field("label", &R::label),
      field("api_type", &R::api_type),
      field("default_base_url", &R::default_base_url),
      default_field("append_v1_path", &R::append_v1_path, WriteWhen::Always,
                    &profiles::append_v1_path_default),
      default_field("headers", &R::headers, WriteWhen::NotEmpty),
      default_field("auth_header", &R::auth_header, WriteWhen::NotEmpty),
      default_field("models", &R::models),
      default_field("capabilities", &R::capabilities),
      field("auth_modes", &R::auth_modes),
  };
};

template <>
struct Describe<profiles::ProviderCatalog> {
  using R = profiles::ProviderCatalog;
  static constexpr std::string_view name = "ProviderCatalog";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      optional_field("icon", &R::icon, Absent::Null),
      optional_field("homepage", &R::homepage, Absent::Null),
      default_field("hidden_from_picker", &R::hidden_from_picker, WriteWhen::NotEmpty),
      field("endpoints", &R::endpoints),
  };
};

template <>
struct Describe<profiles::ProfileCatalogManifestEntry> {
  using R = profiles::ProfileCatalogManifestEntry;
  static constexpr std::string_view name = "ProfileCatalogManifestEntry";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("file", &R::file),
  };
};

template <>
struct Describe<profiles::ProfileCatalogManifest> {
  using R = profiles::ProfileCatalogManifest;
  static constexpr std::string_view name = "ProfileCatalogManifest";
  static constexpr auto fields = std::tuple{
      field("providers", &R::providers),
  };
};

}  // namespace qb::json
