/*
 * Turns a stored profile and its catalog provider into the environment, settings files and
 * arguments that launch one agent. render_agent_config checks the endpoint, the auth mode and the
 * provider id, then builds one variable map that the later steps read. Pi and qb-agent leave at
 * that point with a launch spec; the other agents go through render rules, whose file templates
 * are filled by a plain, TOML or JSON engine picked from the file extension. The engines share one
 * placeholder scanner and differ in how they escape a value for the spot it lands in. A
 * substituted value is never scanned again, so one that holds "{{" stays text.
 */
#include "core/profiles/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/profiles/pi_launch.h"
#include "core/profiles/render_codex_catalog.h"
#include "core/profiles/render_files.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/toml/value.h"

namespace qb::profiles::render {
namespace {

constexpr std::string_view kLogTarget = "common::profiles::render";

// ---------------------------------------------------------------------------------------------
// Template engine

// A placeholder starting at `pos` ("{{" already seen): the position after its "}}", its name and
// its filter; none when no "}}" follows.
struct Placeholder {
  std::size_t end;
  // Name and filter are views into the template text, so a Placeholder must not outlive it.
  std::string_view name;
  std::optional<std::string_view> filter;
};

// The first "}}" after the opening pair closes the placeholder, and the first bar splits name from
// filter, each trimmed on its own. For "{{ model | json }}" at 0 the name is "model", the filter
// "json" and the end 18. A second bar stays in the filter, which then matches no known one.
std::optional<Placeholder> placeholder_at(std::string_view tmpl, std::size_t pos) {
  const std::size_t close = tmpl.find("}}", pos + 2);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner =
      text::trim_unicode_whitespace(tmpl.substr(pos + 2, close - pos - 2));
  Placeholder p{close + 2, inner, std::nullopt};
  if (const std::size_t bar = inner.find('|'); bar != std::string_view::npos) {
    p.name = text::trim_unicode_whitespace(inner.substr(0, bar));
    p.filter = text::trim_unicode_whitespace(inner.substr(bar + 1));
  }
  return p;
}

// compare shortens its range at the end of the text, so a lone "{" as the last character is simply
// unequal. `pos` may equal the size but not exceed it, or compare throws.
bool starts_placeholder(std::string_view tmpl, std::size_t pos) {
  return tmpl.compare(pos, 2, "{{") == 0;
}

// The variable a placeholder names, or none. Unknown filters are reported here, once per
// placeholder that has a value.
std::optional<std::string_view> lookup(const Placeholder& p, const TemplateVars& vars) {
  const auto it = vars.find(p.name);
  if (it == vars.end()) return std::nullopt;
  if (p.filter && *p.filter != "json") {
    log::warn(kLogTarget,
              "[profiles] unknown template filter '{}' on '{{{{ {} | {} }}}}'; substituting raw "
              "value",
              *p.filter, p.name, *p.filter);
  }
  // The view points at the string inside `vars`, so the map must stay unchanged while it is in
  // use.
  return std::string_view(it->second);
}

bool wants_json(const Placeholder& p) {
  return p.filter && *p.filter == "json";
}

// `value` as a JSON string, written by the JSON writer.
std::string json_string(std::string_view value) {
  return json::to_compact(json::Json(std::string(value)));
}

// Fills the placeholder that starts at `pos` ("{{" already seen): `fill` gets it and the value
// of its variable (a variable that is not set gives nothing), and `pos` moves past its "}}". A
// "{{" that no "}}" closes is copied with the rest of the template.
template <class Fill>
void fill_placeholder(std::string_view tmpl, std::size_t& pos, const TemplateVars& vars,
                      std::string& out, Fill fill) {
  const auto p = placeholder_at(tmpl, pos);
  if (!p) {
    // With no "}}" after this point no later placeholder could close either, so the whole rest is
    // copied at once, and setting `pos` to the size ends the caller's loop.
    out.append(tmpl.substr(pos));
    pos = tmpl.size();
    return;
  }
  if (const auto value = lookup(*p, vars)) fill(*p, *value);
  // The position moves on even when the variable is missing, which keeps the callers' loops
  // advancing.
  pos = p->end;
}

// The plain engine; `raw_json_filter` leaves values of the "json" filter unescaped (used where
// the surrounding format escapes them itself).
std::string render_plain(std::string_view tmpl, const TemplateVars& vars, bool raw_json_filter) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    if (starts_placeholder(tmpl, pos)) {
      fill_placeholder(tmpl, pos, vars, out, [&](const Placeholder& p, std::string_view value) {
        if (wants_json(p) && !raw_json_filter) {
          // The inside of the JSON string the writer makes of the value.
          const std::string quoted = json_string(value);
          // Offset 1 and size minus 2 drop the writer's surrounding quotes. The value a"b is
          // written as "a\"b", 6 characters, and the 4 in between are appended.
          out.append(quoted, 1, quoted.size() - 2);
        } else {
          out.append(value);
        }
      });
      continue;
    }
    // Copying byte by byte keeps multi-byte characters intact, since their bytes are passed on in
    // order and none of them equals "{".
    out += tmpl[pos++];
  }
  return out;
}

// --- TOML: values escaped for the place of the template they land in.

enum class TomlPlace { Bare, Basic, MultiBasic, Literal, MultiLiteral, Comment };

// Relies on toml_basic_string returning exactly one quote on each side of the escaped content.
std::string basic_string_content(std::string_view value) {
  std::string quoted = toml::toml_basic_string(value);
  return quoted.substr(1, quoted.size() - 2);
}

// A literal string cannot escape anything: what it cannot hold is replaced.
std::string literal_string_content(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and would pass for
    // control characters, breaking up UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\'' || (c < 0x20 && ch != '\t') || c == 0x7f) {
      // These three bytes are U+FFFD in UTF-8, so "it's" keeps its letters and gets one
      // replacement character for the apostrophe.
      out += "\xEF\xBF\xBD";
    } else {
      out += ch;
    }
  }
  return out;
}

// Accepts true, false and decimal digits with an optional leading minus: "200000" and "-5" pass,
// while "", "-", "+3" and "1.5" do not and end up as quoted strings.
bool is_toml_scalar_word(std::string_view value) {
  if (value == "true" || value == "false") return true;
  const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Outside strings: after "=" on a line a value is a number or boolean word, else a string;
// before it (keys, table headers) a bare key when it is one, else a quoted key.
std::string toml_value_for(TomlPlace place, bool value_position, std::string_view value) {
  switch (place) {
    case TomlPlace::Basic:
    case TomlPlace::MultiBasic:
    case TomlPlace::Comment:
      // Comments take the same escaping as basic strings because a raw line feed in the value
      // would end the comment and turn the remainder into live TOML.
      return basic_string_content(value);
    case TomlPlace::Literal:
    case TomlPlace::MultiLiteral:
      return literal_string_content(value);
    case TomlPlace::Bare:
      break;
  }
  if (value_position) {
    // A context window of 200000 therefore stays a number, while a model name or URL on the same
    // spot gets its quotes here and needs none in the template.
    return is_toml_scalar_word(value) ? std::string(value) : toml::toml_basic_string(value);
  }
  return toml::toml_key(value);
}

// Walks the template once and tracks which kind of string or comment the template text itself has
// opened. Values are appended without passing through the switch, so a quote inside one cannot
// change `place`. In `a = "{{x}}"` the value is escaped as string content; in `a = {{x}}` the
// place is Bare with value_position set, so the value brings its own quotes when it needs them.
std::string render_toml(std::string_view tmpl, const TemplateVars& vars) {
  std::string out;
  out.reserve(tmpl.size());
  TomlPlace place = TomlPlace::Bare;
  bool value_position = false;  // an "=" was passed on this line outside strings
  std::size_t pos = 0;
  // Compares at the current position and is plainly false when fewer characters are left than `s`
  // has.
  auto at = [&](std::string_view s) { return tmpl.compare(pos, s.size(), s) == 0; };
  auto copy = [&](std::size_t n) {
    out.append(tmpl.substr(pos, n));
    pos += n;
  };
  while (pos < tmpl.size()) {
    // Placeholders are looked for before the switch, so they are filled in every place, comments
    // and literal strings included.
    if (starts_placeholder(tmpl, pos)) {
      fill_placeholder(tmpl, pos, vars, out, [&](const Placeholder&, std::string_view value) {
        out += toml_value_for(place, value_position, value);
      });
      continue;
    }
    const char ch = tmpl[pos];
    switch (place) {
      case TomlPlace::Bare:
        if (ch == '=') {
          value_position = true;
        } else if (ch == '\n') {
          value_position = false;
        } else if (ch == '#') {
          place = TomlPlace::Comment;
        } else if (at("\"\"\"")) {
          // The triple quote is tested before the single one, which would otherwise match its
          // first character. All three are copied together so the other two are not read as a
          // closing and an opening quote.
          copy(3);
          place = TomlPlace::MultiBasic;
          continue;
        } else if (ch == '"') {
          place = TomlPlace::Basic;
        } else if (at("'''")) {
          copy(3);
          place = TomlPlace::MultiLiteral;
          continue;
        } else if (ch == '\'') {
          place = TomlPlace::Literal;
        }
        break;
      case TomlPlace::Basic:
      case TomlPlace::MultiBasic:
        // A backslash travels with the character after it, so an escaped quote does not end the
        // string. The check for a placeholder stops the pair from swallowing the first brace of a
        // "{{", which would hide the placeholder.
        if (ch == '\\' && pos + 1 < tmpl.size() && !starts_placeholder(tmpl, pos + 1)) {
          copy(2);
          continue;
        }
        // Only the triple quote closes a multi-line string; single quotes and line feeds inside it
        // are content.
        if (place == TomlPlace::MultiBasic && at("\"\"\"")) {
          copy(3);
          place = TomlPlace::Bare;
          continue;
        }
        if (place == TomlPlace::Basic && (ch == '"' || ch == '\n')) place = TomlPlace::Bare;
        break;
      case TomlPlace::Literal:
        if (ch == '\'' || ch == '\n') place = TomlPlace::Bare;
        break;
      case TomlPlace::MultiLiteral:
        // Literal strings have no escapes in TOML, so unlike the basic strings above there is no
        // backslash case here.
        if (at("'''")) {
          copy(3);
          place = TomlPlace::Bare;
          continue;
        }
        break;
      case TomlPlace::Comment:
        if (ch == '\n') {
          place = TomlPlace::Bare;
          // The Bare case does not see the line feed that ends a comment, so the flag has to be
          // cleared here too. Otherwise a key on the line after `a = 1 # note` would be escaped as
          // a value.
          value_position = false;
        }
        break;
    }
    // Copies the current character after `place` was updated for it, so single quotes, "#" and
    // line feeds take this path, while cases that copied several characters have already
    // continued.
    copy(1);
  }
  return out;
}

// --- JSON: strings are decoded, filled and written back by the JSON writer.

std::string render_json(std::string_view tmpl, const TemplateVars& vars) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    if (starts_placeholder(tmpl, pos)) {
      fill_placeholder(tmpl, pos, vars, out, [&](const Placeholder&, std::string_view value) {
        out += json_string(value);
      });
      continue;
    }
    // Outside strings the JSON structure of the template is passed through untouched.
    if (tmpl[pos] != '"') {
      out += tmpl[pos++];
      continue;
    }
    // `end` looks for the closing quote and steps over a backslash together with its partner, so
    // \" does not close the string. A backslash as the last character takes `end` past the size,
    // which the test below counts as unterminated.
    std::size_t end = pos + 1;
    while (end < tmpl.size() && tmpl[end] != '"') end += tmpl[end] == '\\' ? 2 : 1;
    if (end >= tmpl.size()) {
      // An unterminated string: its values can only be escaped in place.
      out += render_plain(tmpl.substr(pos), vars, false);
      break;
    }
    const std::string_view token = tmpl.substr(pos, end + 1 - pos);
    std::string content;
    try {
      // The template's own escapes are resolved first because the writer adds them again: \n
      // becomes a line feed here and \n once more in the output, not \\n.
      content = json::Json::parse(token).get<std::string>();
    } catch (const std::exception&) {
      // A token the parser rejects, for example one with a raw line feed, is taken as literal text
      // between its quotes, and the writer then escapes it like other content.
      content = std::string(token.substr(1, token.size() - 2));
    }
    // The "json" filter must leave values raw here, as the writer escapes the finished string.
    // Escaping in both places would turn the value a"b into a\\\"b instead of a\"b.
    out += json_string(render_plain(content, vars, true));
    pos = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Rendering a profile

constexpr std::array<std::string_view, 7> kReservedVars = {
    "provider_id", "provider_label",       "api_type",        "base_url",
    "model",       "model_context_window", "reasoning_effort"};

// Range tests do not depend on the C locale, and bytes above 0x7F are plain non-letters, whereas
// std::isalpha is undefined for negative values.
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// A letter or underscore, then letters, digits or underscores: "OPENAI_API_KEY" passes, while "",
// "1KEY" and "MY-KEY" do not.
bool is_valid_env_key(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || is_ascii_alpha(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '_' || is_ascii_alpha(c) || is_ascii_digit(c); });
}

// These characters all fit a bare TOML key. push_codex_overrides puts the id unquoted into a
// dotted key, where a dot or a quote would change the key path.
bool is_valid_provider_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-';
  });
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Treats an empty value like a missing one, so callers leave the setting out rather than pass an
// empty string. The view points into `vars`.
std::optional<std::string_view> present(const TemplateVars& vars, std::string_view name) {
  const auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

std::string var_or_empty(const TemplateVars& vars, std::string_view name) {
  const auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// Failures found while rendering have no operating system text, so the cause stays empty.
RenderError error(std::string message) {
  return RenderError{std::move(message), std::nullopt};
}

// The rules OpenCode gets instead of the catalog's: its key in the environment and an
// opencode.json naming the provider, the model and the base URL.
std::optional<RenderRules> opencode_rules(std::string_view api_kind) {
  std::string_view npm;
  bool cache_key = true;
  if (api_kind == "anthropic") {
    npm = "@ai-sdk/anthropic";
    cache_key = false;
  } else if (api_kind == "openai-chat") {
    npm = "@ai-sdk/openai-compatible";
  } else if (api_kind == "openai-responses") {
    npm = "@ai-sdk/openai";
  } else {
    // The caller turns this into an error that names the api kind.
    return std::nullopt;
  }
  // fmt halves doubled braces: "{{{{model|json}}}}" reaches the template as "{{model|json}}", and
  // "{{env:...}}" as "{env:...}", which the template engine ignores because it has one brace. The
  // two "{}" take the npm package and the optional setCacheKey line. The file thus refers to the
  // key by variable name, and the key itself travels in the environment.
  std::string tmpl = fmt::format(
      "{{\n"
      "  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"model\": \"{{{{provider_id}}}}/{{{{model|json}}}}\",\n"
      "  \"provider\": {{\n"
      "    \"{{{{provider_id}}}}\": {{\n"
      "      \"npm\": \"{}\",\n"
      "      \"name\": \"{{{{provider_label|json}}}}\",\n"
      "      \"options\": {{\n"
      "        \"baseURL\": \"{{{{base_url|json}}}}\",\n"
      "        \"apiKey\": \"{{env:QUILLBAY_OPENCODE_API_KEY}}\"{}\n"
      "      }},\n"
      "      \"models\": {{\n"
      "        \"{{{{model|json}}}}\": {{ \"name\": \"{{{{model|json}}}}\" }}\n"
      "      }}\n"
      "    }}\n"
      "  }}\n"
      "}}\n",
      npm, cache_key ? ",\n        \"setCacheKey\": true" : "");
  RenderRules rules;
  // This is still a template. When no api_key variable exists it renders to nothing, and
  // render_agent_config then leaves the variable out.
  rules.env.emplace("QUILLBAY_OPENCODE_API_KEY", "{{api_key}}");
  // The ".json" ending selects the JSON engine for this template, and state_file_env_for names the
  // same file, so both must change together.
  rules.settings_files.push_back(SettingsFileTemplate{"opencode.json", std::move(tmpl)});
  return rules;
}

// Builds the map for one render: first the values of the profile, the catalog and the endpoint,
// then the credentials the auth mode declares.
TemplateVars build_vars(const ProfileDef& profile, const ProfileApiConfig& config,
                        std::string_view api_kind, const ProviderCatalog& provider,
                        const EndpointDef& endpoint, const AuthModeDef& auth_mode) {
  TemplateVars vars;
  vars.insert_or_assign("provider_id", profile.provider);
  vars.insert_or_assign("provider_label", provider.label);
  vars.insert_or_assign("api_type", std::string(api_kind));
  vars.insert_or_assign("base_url", config.base_url.value_or(endpoint.default_base_url));

  // The model is the configured name unless blank, else the first enabled entry of the profile's
  // list, else the endpoint's first model. When none exists it stays empty, and present() later
  // reads it as not set.
  std::string model;
  if (!text::is_blank(config.model)) {
    model = *config.model;
  } else if (const auto it = std::find_if(config.models.begin(), config.models.end(),
                                          [](const auto& m) { return bool(m.enabled); });
             it != config.models.end()) {
    model = it->id;
  } else if (!endpoint.models.empty()) {
    model = endpoint.models.front().id;
  }
  if (const ModelDef* found = endpoint.find_model(model)) {
    // An alias is replaced by the catalog id, so templates and later lookups use one name. A name
    // the catalog does not know is kept as written and sets no model_context_window.
    model = found->id;
    if (found->context_window) {
      vars.insert_or_assign("model_context_window", std::to_string(*found->context_window));
    }
  }
  vars.insert_or_assign("model", std::move(model));
  vars.insert_or_assign("reasoning_effort", config.reasoning_effort.value_or("medium"));

  // Credentials fill only the form fields of the auth mode and never a variable of the render.
  for (const auto& [name, value] : profile.credentials) {
    if (is_reserved_template_var(name)) continue;
    const bool declared = std::any_of(auth_mode.fields.begin(), auth_mode.fields.end(),
                                      [&](const FieldDef& f) { return f.name == name; });
    // A credential that the auth mode does not declare is dropped, so its placeholder renders to
    // nothing.
    if (declared) vars.insert_or_assign(name, value);
  }
  return vars;
}

// Adds Codex settings as "-c" pairs. Provider "custom" gives model_provider='custom', then entries
// below model_providers.custom such as model_providers.custom.wire_api='responses'.
RenderResult<void> push_codex_overrides(const TemplateVars& vars, std::vector<std::string>& args) {
  const auto provider_id = present(vars, "provider_id");
  if (provider_id) push_config_override(args, "model_provider", toml_quote(*provider_id));
  if (const auto window = present(vars, "model_context_window")) {
    // The number is passed without quotes, so anything but digits could be read as a different
    // TOML value.
    if (!is_digits(*window)) {
      return std::unexpected(
          error(fmt::format("model_context_window must be a decimal number, got '{}'", *window)));
    }
    push_config_override(args, "model_context_window", *window);
  }
  // The remaining settings belong to the provider's own table, which has no name without an id. A
  // context window pushed above is kept.
  if (!provider_id) return {};
  const std::string prefix = fmt::format("model_providers.{}", *provider_id);
  if (const auto label = present(vars, "provider_label")) {
    push_config_override(args, prefix + ".name", toml_quote(*label));
  }
  if (const auto base_url = present(vars, "base_url")) {
    push_config_override(args, prefix + ".base_url", toml_quote(*base_url));
  }
  if (const auto api_type = present(vars, "api_type")) {
    // Only "openai-chat" selects the chat protocol; other kinds are passed as "responses".
    push_config_override(args, prefix + ".wire_api",
                         toml_quote(*api_type == "openai-chat" ? "chat" : "responses"));
  }
  push_config_override(args, prefix + ".supports_websockets", "false");
  // This passes the name of an environment variable, not the key, so the render rules' environment
  // has to supply the key under that same name.
  push_config_override(
      args, prefix + ".env_key",
      toml_quote(*provider_id == "azure" ? "AZURE_OPENAI_API_KEY" : "OPENAI_API_KEY"));
  return {};
}

}  // namespace

std::string RenderError::chained() const {
  return cause ? context + ": " + *cause : context;
}

bool is_reserved_template_var(std::string_view name) {
  return std::find(kReservedVars.begin(), kReservedVars.end(), name) != kReservedVars.end();
}

ModelCapabilities model_capabilities(const EndpointDef& endpoint, std::string_view model) {
  ModelCapabilities result{endpoint.capabilities.content, std::nullopt};
  if (const ModelDef* found = endpoint.find_model(model)) {
    // A model can add to the endpoint's capabilities but not remove one: a false flag in the
    // catalog leaves the endpoint's true as it is.
    result.content.image_input |= found->capabilities.image_input;
    result.content.file_input |= found->capabilities.file_input;
    result.content.web_search |= found->capabilities.web_search;
    result.context_window = found->context_window;
  }
  return result;
}

TemplateFormat template_format_for(std::string_view rel_path) {
  const std::string lower = text::ascii_lower(rel_path);
  auto ends_with = [&](std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a path shorter than
    // the suffix.
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".toml")) return TemplateFormat::Toml;
  if (ends_with(".json")) return TemplateFormat::Json;
  return TemplateFormat::Text;
}

std::string render_template(std::string_view template_text, const TemplateVars& vars) {
  return render_plain(template_text, vars, false);
}

std::string render_template(std::string_view template_text, const TemplateVars& vars,
                            TemplateFormat format) {
  switch (format) {
    case TemplateFormat::Toml:
      return render_toml(template_text, vars);
    case TemplateFormat::Json:
      return render_json(template_text, vars);
    case TemplateFormat::Text:
      break;
  }
  return render_plain(template_text, vars, false);
}

RenderResult<RenderedAgentConfig> render_agent_config(const ProfileDef& profile,
                                                      std::string_view api_kind,
                                                      std::string_view agent_id,
                                                      const ProviderCatalog& provider) {
  const auto config_it = profile.api_configs.find(std::string(api_kind));
  // A profile without an entry for this kind renders with a default config, so the base URL and
  // the model come from the endpoint.
  const ProfileApiConfig config =
      config_it != profile.api_configs.end() ? config_it->second : ProfileApiConfig{};
  std::optional<std::string_view> endpoint_id;
  // The view refers to the local copy `config`, which lives until the function returns.
  if (config.endpoint_id) endpoint_id = *config.endpoint_id;
  const EndpointDef* endpoint = provider.find_endpoint(api_kind, endpoint_id);
  if (!endpoint) {
    return std::unexpected(error(
        fmt::format("provider '{}' has no endpoint for api_type '{}'{}", provider.id, api_kind,
                    endpoint_id ? fmt::format(" endpoint_id '{}'", *endpoint_id) : std::string())));
  }

  const std::string_view mode = auth_mode_name(profile.auth_mode);
  const auto auth_it = std::find_if(endpoint->auth_modes.begin(), endpoint->auth_modes.end(),
                                    [&](const AuthModeDef& m) { return m.mode == mode; });
  if (auth_it == endpoint->auth_modes.end()) {
    return std::unexpected(
        error(fmt::format("endpoint '{}' has no auth mode '{}'", endpoint->api_type, mode)));
  }
  // Checked before any variables are built, since the id is later used unescaped in Codex keys.
  if (!is_valid_provider_id(profile.provider)) {
    return std::unexpected(
        error(fmt::format("provider id '{}' must match [a-z0-9_-]+", profile.provider)));
  }

  const TemplateVars vars = build_vars(profile, config, api_kind, provider, *endpoint, *auth_it);

  // Pi and qb-agent return before the render rules are looked at, so an auth mode without rules
  // does not stop them. They differ in the provider key: qb-agent uses the profile's provider, Pi
  // one derived from the profile id and the kind.
  if (agent_id == "qb-agent") {
    return pi_launch::render_qb_agent_launch(
        model_launch_spec(profile.id, api_kind, *endpoint, provider.label, vars, profile.provider));
  }
  if (agent_id == "pi") {
    return pi_launch::render_pi_launch(
        model_launch_spec(profile.id, api_kind, *endpoint, provider.label, vars,
                          pi_launch::pi_provider_id(profile.id, api_kind)));
  }

  // Declared outside the branch because `rules` may point into it and is read until the settings
  // files are done.
  std::optional<RenderRules> built_in;
  const RenderRules* rules = nullptr;
  if (agent_id == "opencode") {
    built_in = opencode_rules(api_kind);
    if (!built_in) {
      return std::unexpected(
          error(fmt::format("opencode launch is not wired for api kind '{}'", api_kind)));
    }
    rules = &*built_in;
  } else if (auth_it->render) {
    rules = &*auth_it->render;
  } else {
    return std::unexpected(error(
        fmt::format("auth mode '{}' has no render rules (only oauth flows skip rendering, which "
                    "v1 doesn't expose)",
                    auth_it->mode)));
  }

  RenderedAgentConfig out;
  for (const auto& [name, tmpl] : rules->env) {
    if (!is_valid_env_key(name)) {
      return std::unexpected(error(fmt::format("invalid env key in render rules: '{}'", name)));
    }
    // Environment values use the plain engine, so only a "json" filter escapes them.
    std::string value = render_template(tmpl, vars);
    // An empty result is left out rather than passed to the child as a variable set to nothing.
    if (!value.empty()) out.env.emplace_back(name, std::move(value));
  }

  // Claude Code's own environment adjustments ("claude"/"claude-desktop" with "anthropic") run
  // here once they exist.

  for (const auto& file : rules->settings_files) {
    // The path is checked before the file joins the result, and one bad path fails the whole
    // render, so no partial configuration is returned.
    if (auto checked = validate_rel_path(file.rel_path); !checked) {
      return std::unexpected(checked.error());
    }
    out.settings_files.push_back(SettingsFile{
        file.rel_path,
        render_template(file.template_text, vars, template_format_for(file.rel_path))});
  }

  if (agent_id == "codex" || agent_id == "codex-desktop") {
    if (auto pushed = push_codex_overrides(vars, out.args); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  // Runs for each agent that gets this far and may add to both the files and the arguments.
  // Without a model there is nothing to describe, so the step is skipped.
  if (const auto model = present(vars, "model")) {
    const ModelCapabilities caps = model_capabilities(*endpoint, *model);
    if (auto added = render_codex_model_catalog(profile.id, agent_id, vars, caps.content,
                                                caps.context_window, out.settings_files, out.args);
        !added) {
      return std::unexpected(added.error());
    }
  }

  // Has to come last, as it inspects the finished list of settings files.
  out.state_file_env = state_file_env_for(agent_id, out.settings_files);
  return out;
}

ModelLaunchSpec model_launch_spec(std::string_view profile_id, std::string_view api_kind,
                                  const EndpointDef& endpoint, std::string_view provider_label,
                                  const TemplateVars& vars, std::string provider_key) {
  ModelLaunchSpec spec;
  // Set first because the capability lookup on the next line reads it.
  spec.model = var_or_empty(vars, "model");
  const ModelCapabilities caps = model_capabilities(endpoint, spec.model);
  spec.context_window = spec.model.empty() ? std::nullopt : caps.context_window;
  spec.provider_key = std::move(provider_key);
  // Empty when the auth mode declares no api_key field or the profile holds none; the spec carries
  // that on without an error.
  spec.api_key = var_or_empty(vars, "api_key");
  spec.base_url = var_or_empty(vars, "base_url");
  spec.profile_id = std::string(profile_id);
  spec.provider_label = std::string(provider_label);
  spec.api_kind = std::string(api_kind);
  spec.headers = endpoint.headers;
  spec.image_input = caps.content.image_input;
  spec.file_input = caps.content.file_input;
  spec.web_search = caps.content.web_search;
  // Reasoning and the auth header flag are taken from the endpoint alone, unlike the content flags
  // above, which the model can extend.
  spec.reasoning = endpoint.capabilities.reasoning_effort;
  spec.auth_header = endpoint.auth_header;
  return spec;
}

std::optional<StateFileEnv> state_file_env_for(std::string_view agent_id,
                                               std::span<const SettingsFile> settings_files) {
  if (agent_id != "opencode") return std::nullopt;
  const bool has_config = std::any_of(
      settings_files.begin(), settings_files.end(),
      [](const SettingsFile& f) { return !f.rel_path.starts_with("codex-model-catalog-"); });
  // A list that is empty or holds nothing but Codex catalogs gives no variable, so OPENCODE_CONFIG
  // is not pointed at a file that was never rendered.
  if (!has_config) return std::nullopt;
  return StateFileEnv{"OPENCODE_CONFIG", "opencode.json"};
}

// Key and value are joined as they are, so the caller must quote strings first, usually with
// toml_quote. The two parts are separate arguments: "-c", then "model_provider='custom'".
void push_config_override(std::vector<std::string>& args, std::string_view key,
                          std::string_view value) {
  args.emplace_back("-c");
  std::string pair;
  pair.reserve(key.size() + 1 + value.size());
  pair.append(key).append("=").append(value);
  args.push_back(std::move(pair));
}

// A literal string keeps backslashes as they are, so C:\x becomes 'C:\x'. The text it's needs the
// basic form "it's", and the empty text gives ''.
std::string toml_quote(std::string_view text) {
  const bool literal_ok = std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return ch == '\'' || (c < 0x20 && ch != '\t') || c == 0x7f;
  });
  if (!literal_ok) return toml::toml_basic_string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.append("'").append(text).append("'");
  return out;
}

std::string sanitize_id_segment(std::string_view text) {
  if (text.empty()) return "profile";
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  // The limit counts characters of the input. Each adds one ASCII byte to the output, so the
  // result is at most 96 bytes long.
  while (pos < text.size() && chars < 96) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    if (c >= 0xC0) {
      // The lead byte tells how long the sequence should be, and it counts as one character only
      // if all its bytes are there and valid. "é" (C3 A9) gives one "_"; a lone C3 at the end
      // keeps length 1 and also gives one.
      const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (pos + want <= text.size() && text::is_valid_utf8(text.substr(pos, want))) len = want;
    }
    const char ch = text[pos];
    // Different texts can give the same segment: "a.b" and "a b" both become "a_b".
    out += (len == 1 && (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '-' || ch == '_')) ? ch
                                                                                              : '_';
    pos += len;
    ++chars;
  }
  return out;
}

}  // namespace qb::profiles::render
