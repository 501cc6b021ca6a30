#pragma once

// Rendering a model profile for one agent CLI: the template engine, the variable map of one
// render, the rendered configuration (environment, settings files, arguments) and the small
// helpers that every launch renderer shares (Codex "-c" overrides, TOML quoting, id segments).
//
// Values that land in TOML or JSON settings files stay data whatever they hold: a settings file
// whose relative path ends in ".toml" or ".json" is rendered with the escaping of that format
// (see TemplateFormat), so quotes, line feeds or brackets in a base URL, a model name or a key
// can never change the structure of the file.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile.h"

namespace qb::profiles::render {

// A failed render or file step: the message shown to the user and, for file steps, the
// operating system's error text. Neither ever holds a credential.
struct RenderError {
  std::string context;
  std::optional<std::string> cause;

  // The context alone, as the user sees it.
  const std::string& message() const { return context; }
  // The context, then ": " and the cause when there is one.
  std::string chained() const;
  bool operator==(const RenderError&) const = default;
};
static_assert(errors::Error<RenderError>);

template <class T>
using RenderResult = std::expected<T, RenderError>;

// Ordered (name, value) pairs for a child's environment.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// An environment variable that must point at one of the rendered settings files; the settings
// writer sets it to that file's full path in the profile's state directory.
struct StateFileEnv {
  std::string var;
  std::string file_name;
  bool operator==(const StateFileEnv&) const = default;
};

struct SettingsFile {
  std::string rel_path;  // "/" or "\" separated, checked by validate_rel_path
  std::string contents;
  bool operator==(const SettingsFile&) const = default;
};

struct RenderedAgentConfig {
  std::optional<StateFileEnv> state_file_env;
  EnvList env;
  std::vector<SettingsFile> settings_files;
  std::vector<std::string> args;
};

// The variables of one render, compared byte for byte.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// The model endpoint of one Pi or qb-agent launch.
struct ModelLaunchSpec {
  std::optional<std::uint64_t> context_window;
  std::string provider_key;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string profile_id;
  std::string provider_label;
  std::string api_kind;
  std::map<std::string, std::string> headers;
  bool image_input = false;
  bool file_input = false;
  bool web_search = false;
  bool reasoning = false;
  bool auth_header = false;
  bool operator==(const ModelLaunchSpec&) const = default;
};

// What a model offers: the endpoint's default capabilities OR those of the catalog model that
// the name selects (by id or alias), and that model's context window. An empty name or a name
// the catalog does not know gives the endpoint's defaults and no context window.
struct ModelCapabilities {
  ContentCapabilities content;
  std::optional<std::uint64_t> context_window;
};
ModelCapabilities model_capabilities(const EndpointDef& endpoint, std::string_view model);

// How substituted values are escaped.
//  - Text: as the engine's plain rules say (environment values, files of other types).
//  - Toml: inside a basic string (single or multi-line) or a comment, every value is escaped as
//    basic-string content; inside a literal string, apostrophes and control characters (which
//    a literal string cannot hold) become U+FFFD; outside a string, after an "=" on the line,
//    a whole number or true/false is written bare and anything else as a basic string, and
//    before it (keys, table headers) the value is a bare key when it can be one, else quoted.
//  - Json: every string of the template is decoded, its placeholders filled with the raw
//    values, and written back by the JSON writer; outside a string a value is written as a JSON
//    string. The "json" filter is then implied and adds nothing.
enum class TemplateFormat { Text, Toml, Json };

// Toml for a path ending in ".toml", Json for ".json" (ASCII case ignored), else Text.
TemplateFormat template_format_for(std::string_view rel_path);

// Fills "{{ name }}" and "{{ name | filter }}" placeholders from `vars`, left to right. A
// missing variable gives nothing; the filter "json" escapes the value as JSON string content
// (no quotes added); any other filter logs a warning and inserts the raw value. A "{{" without
// a later "}}" and every other character are copied unchanged. Never fails.
std::string render_template(std::string_view template_text, const TemplateVars& vars);

// The same placeholders, with values escaped for `format`.
std::string render_template(std::string_view template_text, const TemplateVars& vars,
                            TemplateFormat format);

// Renders `profile` for a direct launch of `agent_id` in `api_kind` with the catalog provider.
// The caller has checked that the agent speaks the kind and that the profile enables it.
RenderResult<RenderedAgentConfig> render_agent_config(const ProfileDef& profile,
                                                      std::string_view api_kind,
                                                      std::string_view agent_id,
                                                      const ProviderCatalog& provider);

// The launch description of a Pi or qb-agent model from the render's variables.
ModelLaunchSpec model_launch_spec(std::string_view profile_id, std::string_view api_kind,
                                  const EndpointDef& endpoint, std::string_view provider_label,
                                  const TemplateVars& vars, std::string provider_key);

// ("OPENCODE_CONFIG", "opencode.json") for "opencode" when a settings file other than a Codex
// model catalog ("codex-model-catalog-*") was rendered; none otherwise.
std::optional<StateFileEnv> state_file_env_for(std::string_view agent_id,
                                               std::span<const SettingsFile> settings_files);

// Appends "-c" and "<key>=<value>".
void push_config_override(std::vector<std::string>& args, std::string_view key,
                          std::string_view value);

// A TOML string holding `text`: a literal string ('...') when the text has no apostrophe and no
// control character other than tab, else a basic string with every control character escaped.
std::string toml_quote(std::string_view text);

// The first 96 characters of `text` with every character other than ASCII letters, digits,
// "-" and "_" replaced by one "_" (a non-ASCII character, or a byte that is not UTF-8, counts
// as one character); "profile" for the empty text.
std::string sanitize_id_segment(std::string_view text);

// The variables of a render whose names a credential can never take.
bool is_reserved_template_var(std::string_view name);

}  // namespace qb::profiles::render
