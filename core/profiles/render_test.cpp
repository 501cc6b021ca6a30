/*
 * Turns a provider's render rules and a user's profile into environment variables, arguments and
 * settings files, and checks the result for several agents. One JSON fixture is parsed once and
 * shared by const reference, so a test that needs a variant edits its own copy. The tests go from
 * render_template over the quoting helpers to render_agent_config as a whole. Where a value could
 * break out of its quotes, the output is read back with a real parser, so the check is on meaning
 * and not on spelling.
 */
#include "core/profiles/render.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/profiles/render_codex_catalog.h"

namespace qb::profiles::render {
namespace {

// A provider with one endpoint per API kind, shaped like the shipped catalog: Codex gets a
// config.toml and an auth.json, Claude Code and Gemini CLI get environment variables only.
constexpr std::string_view kProvider = R"({
  "id": "acme", "label": "Acme AI",
  "endpoints": [
    {"api_type": "openai-responses", "default_base_url": "https://api.acme.test/v1",
     "models": [{"id": "acme-large", "aliases": ["large"], "context_window": 200000,
                 "capabilities": {"image_input": true}},
                {"id": "acme-small"}],
     "capabilities": {"reasoning_effort": true, "content": {"web_search": true}},
     "auth_modes": [{"mode": "api_key", "fields": [{"name": "api_key", "label": "Key"}],
       "render": {"env": {"OPENAI_API_KEY": "{{api_key}}"},
         "settings_files": [
           {"rel_path": "config.toml", "template": "model = \"{{model}}\"\nmodel_provider = \"acme\"\nmodel_reasoning_effort = \"{{reasoning_effort}}\"\n# for {{model}}\n\n[model_providers.acme]\nname = \"Acme AI\"\nbase_url = \"{{base_url}}\"\nwire_api = \"responses\"\n"},
           {"rel_path": "auth.json", "template": "{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n"},
           {"rel_path": "notes/empty.txt", "template": "{{nothing}}"}]}}]},
    {"api_type": "openai-chat", "id": "eu", "default_base_url": "https://eu.acme.test/v1",
     "auth_modes": [{"mode": "api_key", "fields": [{"name": "api_key", "label": "Key"}],
       "render": {"env": {"OPENAI_API_KEY": "{{api_key}}"}}}]},
    {"api_type": "anthropic", "default_base_url": "https://api.acme.test/anthropic",
     "models": [{"id": "acme-claude"}],
     "auth_modes": [
       {"mode": "api_key",
        "fields": [{"name": "api_key", "label": "Key"},
                   {"name": "google_cloud_project", "label": "Project"}],
        "render": {"env": {"ANTHROPIC_AUTH_TOKEN": "{{api_key}}",
                           "ANTHROPIC_BASE_URL": "{{base_url}}",
                           "ANTHROPIC_MODEL": "{{model}}",
                           "CLOUD_PROJECT": "{{google_cloud_project}}"}}},
       {"mode": "oauth_via_cli", "fields": []}]},
    {"api_type": "gemini", "default_base_url": "https://gemini.acme.test",
     "auth_modes": [{"mode": "api_key", "fields": [{"name": "api_key", "label": "Key"}],
       "render": {"env": {"GEMINI_API_KEY": "{{api_key}}", "GEMINI_MODEL": "{{model}}"}}}]}
  ]
})";

// The static is filled on the first call; a broken fixture throws, as a gtest ASSERT cannot be
// used in a function that returns a value. Tests reach endpoints by index, so their order matters:
// 0 is openai-responses, 1 openai-chat, 2 anthropic and 3 gemini.
const ProviderCatalog& provider() {
  static const ProviderCatalog p = [] {
    auto parsed = ProviderCatalog::from_json(kProvider);
    if (!parsed) throw std::runtime_error("fixture provider does not parse");
    return *parsed;
  }();
  return p;
}

// Gives all four API kinds the same base URL and model, so one profile can be rendered for any of
// them. The key is stored as the credential api_key, a field name the fixture declares.
ProfileDef profile_with(std::string base_url, std::string model, std::string key) {
  ProfileDef p;
  p.id = "work";
  p.label = "Work";
  p.provider = "acme";
  p.credentials["api_key"] = std::move(key);
  for (std::string kind : {"openai-responses", "openai-chat", "anthropic", "gemini"}) {
    ProfileApiConfig c;
    c.enabled = true;
    c.base_url = base_url;
    c.model = model;
    p.api_configs[kind] = c;
  }
  return p;
}

// Sorting by name frees comparisons from the order of the list. Of two entries with one name the
// map keeps the first, so a repeated variable does not show up here.
std::map<std::string, std::string> env_map(const EnvList& env) {
  return {env.begin(), env.end()};
}

// ---------------------------------------------------------------------------------------------

TEST(RenderTemplate, PlaceholdersFiltersAndLiteralText) {
  // The odd key "{model" serves the triple-brace case below: the name starts right after the first
  // two braces, so {{{model}}} looks up "{model", ends at the first }} and leaves one brace,
  // giving "x}".
  const TemplateVars vars{
      {"model", "m1"}, {"q", "a\"b\\c\nd\x1b/é"}, {"c", "\b\f\r\t\x01\x7f"}, {"{model", "x"}};
  // Blanks around a name are dropped, the ideographic space U+3000 included. A missing variable
  // yields an empty string, while an opening that is never closed and single braces stay as text.
  // The json filter escapes quotes, backslashes and control characters but leaves the slash and é
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{model}}|{{ model }}|{{\tmodel\u3000}}", "m1|m1|m1"},
      {"{{ q | json }}", "a\\\"b\\\\c\\nd\\u001b/é"},
      {"{{c|json}}", "\\b\\f\\r\\t\\u0001\x7f"},  // DEL is not escaped
      {"{{{model}}}", "x}"},
      {"{{missing}}-{{ missing | json }}", "-"},
      {"abc {{model", "abc {{model"},
      {"{ } }} {model}", "{ } }} {model}"},
      {"模型：{{model}}", "模型：m1"},
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(render_template(tmpl, vars), want) << tmpl;
}

// Three placeholders, two warnings: gone has no value, so it renders as nothing and its filter is
// not reported. That is also why the expected text ends in a space.
TEST(RenderTemplate, UnknownFilterInsertsRawValueAndWarnsPerOccurrence) {
  log::CaptureSink sink;
  const TemplateVars vars{{"api_key", "k-1"}};
  EXPECT_EQ(render_template("{{api_key|upper}} {{ api_key | upper }} {{gone|upper}}", vars),
            "k-1 k-1 ");
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "common::profiles::render");
  // The message spells the placeholder in one fixed form: the first one was written
  // {{api_key|upper}} without blanks, yet it is reported with them.
  EXPECT_EQ(records[0].message,
            "[profiles] unknown template filter 'upper' on '{{ api_key | upper }}'; substituting "
            "raw value");
}

// Passing a TemplateFormat makes the renderer fit a value to the place it stands in. In TOML that
// is a basic string, a multi-line string, a comment, a bare value and a table name; in JSON a
// string, a key, part of a string and a bare value.
TEST(RenderTemplate, HostileValuesStayDataInTomlAndJson) {
  // The blank after \x01 is needed: a C++ hex escape takes in all hex digits that follow, and the
  // d and e of "del" are such digits. The last value looks like a placeholder; as vars holds just
  // v, a second pass over the output would wipe it out.
  const std::vector<std::string> hostile = {
      "plain", "q\"uote", "line\nfeed",  "]\n[evil]\nx = 1", "\"\"\"",   "'''",
      "it's",  "${HOME}", "back\\slash", "nul\x01 del\x7f",  "{{model}}"};
  for (const auto& v : hostile) {
    const TemplateVars vars{{"v", v}};
    // TOML drops a line break directly after the opening """, so b equals the value alone. The
    // comment line matters for values with a line break, whose second half would otherwise become
    // a line of its own.
    const std::string toml_text = render_template(
        "a = \"{{v}}\"\nb = \"\"\"\n{{v}}\"\"\"\n# {{v}}\nc = {{v}}\n[t.{{v}}]\nd = 1\n", vars,
        TemplateFormat::Toml);
    toml::table table;
    ASSERT_NO_THROW(table = toml::parse(toml_text)) << toml_text;
    EXPECT_EQ(table["a"].value<std::string>(), v);
    EXPECT_EQ(table["b"].value<std::string>(), v);
    EXPECT_EQ(table["c"].value<std::string>(), v);
    EXPECT_EQ(table["t"][v]["d"].value<std::int64_t>(), 1);
    EXPECT_EQ(table.size(), 4u) << toml_text;  // a, b, c and t: nothing injected

    // The first placeholder already asks for the json filter; reading v back unchanged shows that
    // the format does not escape it a second time. The last one has no quotes around it in the
    // template, so the renderer has to supply them.
    const std::string json_text =
        render_template("{\"k\": \"{{v|json}}\", \"{{v}}\": \"x{{ v }}y\", \"n\": {{v}}}", vars,
                        TemplateFormat::Json);
    const auto doc = json::Json::parse(json_text);
    EXPECT_EQ(doc["k"], v);
    EXPECT_EQ(doc[v], "x" + v + "y");
    EXPECT_EQ(doc["n"], v);
    EXPECT_EQ(doc.size(), 3u);
  }
  // Bare words that are already a TOML number or boolean keep their type, so 200000 reads as an
  // integer and not as a string. The name a.b becomes a single quoted key: without quotes the dot
  // would open a table b inside a.
  const auto words = toml::parse(render_template("n = {{n}}\nb = {{b}}\n[{{k}}]",
                                                 {{"n", "200000"}, {"b", "true"}, {"k", "a.b"}},
                                                 TemplateFormat::Toml));
  EXPECT_EQ(words["n"].value<std::int64_t>(), 200000);
  EXPECT_EQ(words["b"].value<bool>(), true);
  EXPECT_TRUE(words["a.b"].is_table());
  // A literal string cannot escape: what it cannot hold is replaced, the rest stays.
  const auto lit =
      toml::parse(render_template("a = '{{v}}'", {{"v", "it's\n"}}, TemplateFormat::Toml));
  // EF BF BD is U+FFFD, the replacement character. The apostrophe and the line break each become
  // one, while the letters stay.
  EXPECT_EQ(lit["a"].value<std::string>(), "it\xEF\xBF\xBDs\xEF\xBF\xBD");
}

// Single quotes come first: TOML takes their content as it is, so a"b\c needs no escapes. Text
// with an apostrophe or a line break cannot be held that way and falls back to double quotes with
// escapes; a tab alone does not force the change.
TEST(RenderHelpers, TomlQuoteReadsBackAsTheSameText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"a\"b\\c", "'a\"b\\c'"},
      {"it's", "\"it's\""},
      {"it's \"x\"\t\\", "\"it's \\\"x\\\"\\t\\\\\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\tonly", "'tab\tonly'"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(toml_quote(text), quoted);
    EXPECT_EQ(toml::parse("x = " + toml_quote(text))["x"].value<std::string>(), text);
  }
}

// ASCII letters, digits, hyphen and underscore stay; another character becomes one underscore, and
// so does each of the two invalid bytes. Empty input gives "profile", so the result is not empty
// either.
TEST(RenderHelpers, SanitizeIdSegmentAndConfigOverride) {
  EXPECT_EQ(sanitize_id_segment(""), "profile");
  EXPECT_EQ(sanitize_id_segment("Work_1-a.b"), "Work_1-a_b");
  EXPECT_EQ(sanitize_id_segment("é/x"), "__x");
  // Split into two literals because a is a hex digit and would otherwise be read as part of \xfe.
  EXPECT_EQ(sanitize_id_segment("\xff\xfe"
                                "a"),
            "__a");
  EXPECT_EQ(sanitize_id_segment(std::string(100, 'a')), std::string(96, 'a'));
  std::string accented;
  // The limit of 96 counts characters, not bytes: é takes two bytes in UTF-8, so cutting the 200
  // input bytes at 96 would leave just 48 underscores.
  for (int i = 0; i < 100; ++i) accented += "é";
  EXPECT_EQ(sanitize_id_segment(accented), std::string(96, '_'));

  std::vector<std::string> args{"x"};
  push_config_override(args, "model_providers.a.name", "'A'");
  EXPECT_EQ(args, (std::vector<std::string>{"x", "-c", "model_providers.a.name='A'"}));
}

// Every "-c" override parses as TOML; the result maps each dotted key to its value.
toml::table overrides_as_toml(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    EXPECT_EQ(args[i], "-c");
    text += args[i + 1] + "\n";
  }
  // The overrides form one document here, so a key that is set twice makes the parser throw.
  return toml::parse(text);
}

TEST(RenderAgentConfig, EachAgentRendersHostileValuesAsData) {
  const std::string base_url = "https://h/\"]\n[evil]\nx = \"\"\"${HOME}'";
  const std::string model = "m\"]\n'''\"\"\"${X}";
  const std::string key = "k\"\n}{'\\";
  const ProfileDef profile = profile_with(base_url, model, key);

  struct Case {
    std::string agent;
    std::string kind;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
  };
  // Claude's case has no CLOUD_PROJECT, because the profile holds no credential for it. Codex gets
  // the three files of the rules plus a model catalog, whose name comes from the helper as it
  // depends on the model. opencode gets its own key variable and one file for each of the three
  // kinds tried.
  const std::vector<Case> cases = {
      {"claude",
       "anthropic",
       {{"ANTHROPIC_AUTH_TOKEN", key},
        {"ANTHROPIC_BASE_URL", base_url},
        {"ANTHROPIC_MODEL", model}},
       {}},
      {"gemini", "gemini", {{"GEMINI_API_KEY", key}, {"GEMINI_MODEL", model}}, {}},
      {"codex",
       "openai-responses",
       {{"OPENAI_API_KEY", key}},
       {"config.toml", "auth.json", "notes/empty.txt", codex_model_catalog_file_name(model)}},
      {"opencode", "anthropic", {{"QUILLBAY_OPENCODE_API_KEY", key}}, {"opencode.json"}},
      {"opencode", "openai-chat", {{"QUILLBAY_OPENCODE_API_KEY", key}}, {"opencode.json"}},
      {"opencode", "openai-responses", {{"QUILLBAY_OPENCODE_API_KEY", key}}, {"opencode.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.kind);
    const auto rendered = render_agent_config(profile, c.kind, c.agent, provider());
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(env_map(rendered->env), c.env);
    std::vector<std::string> names;
    for (const auto& f : rendered->settings_files) {
      names.push_back(f.rel_path);
      if (f.rel_path == "config.toml") {
        const auto t = toml::parse(f.contents);
        EXPECT_EQ(t["model"].value<std::string>(), model);
        EXPECT_EQ(t["model_providers"]["acme"]["base_url"].value<std::string>(), base_url);
        EXPECT_FALSE(t.contains("evil"));
      } else if (f.rel_path == "auth.json") {
        EXPECT_EQ(json::Json::parse(f.contents), (json::Json{{"OPENAI_API_KEY", key}}));
      } else if (f.rel_path == "opencode.json") {
        const auto doc = json::Json::parse(f.contents);
        EXPECT_EQ(doc["model"], "acme/" + model);
        const auto& p = doc["provider"]["acme"];
        EXPECT_EQ(p["name"], "Acme AI");
        EXPECT_EQ(p["options"]["baseURL"], base_url);
        // The file holds a reference to the environment variable and not the key, which travels in
        // env.
        EXPECT_EQ(p["options"]["apiKey"], "{env:QUILLBAY_OPENCODE_API_KEY}");
        EXPECT_EQ(p["options"].contains("setCacheKey"), c.kind != "anthropic");
        EXPECT_EQ(p["models"][model]["name"], model);
      }
    }
    EXPECT_EQ(names, c.files);
    EXPECT_EQ(rendered->state_file_env.has_value(), c.agent == "opencode");
    if (c.agent == "codex") {
      const auto t = overrides_as_toml(rendered->args);
      EXPECT_EQ(t["model_provider"].value<std::string>(), "acme");
      EXPECT_EQ(t["model_providers"]["acme"]["base_url"].value<std::string>(), base_url);
      EXPECT_FALSE(t.contains("evil"));
    } else {
      EXPECT_TRUE(rendered->args.empty());
    }
  }
}

// The model "large" is an alias of acme-large and shows up in the output under that catalog id.
TEST(RenderAgentConfig, CodexOverridesAndOpenCodeFileLayout) {
  ProfileDef profile = profile_with("https://b.test/v1", "large", "k");
  // Without a base URL in the profile, the endpoint's default_base_url is used, as the fourth
  // override below shows.
  profile.api_configs["openai-responses"].base_url.reset();
  const auto codex = render_agent_config(profile, "openai-responses", "codex-desktop", provider());
  ASSERT_TRUE(codex);
  // Nine overrides of two arguments each, with the flags at even indexes and the values at odd
  // ones. The first 14 entries are compared word for word; 15 is the model list and 17 the catalog
  // path. A failed ASSERT stops the test before these indexes are read.
  ASSERT_EQ(codex->args.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(codex->args.begin(), codex->args.begin() + 14),
            (std::vector<std::string>{
                "-c", "model_provider='acme'",                //
                "-c", "model_context_window=200000",          //
                "-c", "model_providers.acme.name='Acme AI'",  //
                "-c", "model_providers.acme.base_url='https://api.acme.test/v1'", "-c",
                "model_providers.acme.wire_api='responses'",             //
                "-c", "model_providers.acme.supports_websockets=false",  //
                "-c", "model_providers.acme.env_key='OPENAI_API_KEY'"}));
  // Then the model list and the model catalog of the chosen catalog model.
  EXPECT_TRUE(codex->args[15].starts_with(
      "model_providers.acme.models=[{ model = \"acme-large\", id = \"acme-large\""));
  EXPECT_NE(codex->args[15].find("context_window = 200000"), std::string::npos);
  EXPECT_NE(codex->args[15].find("input_modalities = [\"text\", \"image\"]"), std::string::npos);
  EXPECT_TRUE(codex->args[17].starts_with("model_catalog_json='"));
  EXPECT_TRUE(
      codex->args[17].ends_with("/profile-state/work/codex-model-catalog-acme-large.json'"));
  ASSERT_EQ(codex->settings_files.size(), 4u);
  EXPECT_EQ(codex->settings_files[3].rel_path, "codex-model-catalog-acme-large.json");
  const auto catalog = json::Json::parse(codex->settings_files[3].contents);
  EXPECT_EQ(catalog["models"][0]["context_window"], 200000);
  EXPECT_EQ(catalog["models"][0]["description"], "Acme AI acme-large");
  EXPECT_EQ(codex->state_file_env, std::nullopt);

  // The alias chose the catalog model; the empty notes file is still listed.
  EXPECT_NE(codex->settings_files[0].contents.find("model = \"acme-large\""), std::string::npos);
  EXPECT_EQ(codex->settings_files[2].contents, "");

  // The label's apostrophe forces double quotes, and the id azure changes env_key from
  // OPENAI_API_KEY to AZURE_OPENAI_API_KEY.
  ProviderCatalog azure = provider();
  azure.id = "azure";
  azure.label = "Jo's Azure";
  profile.provider = "azure";
  const auto az = render_agent_config(profile, "openai-responses", "codex", azure);
  ASSERT_TRUE(az);
  EXPECT_EQ(az->args[5], "model_providers.azure.name=\"Jo's Azure\"");
  EXPECT_EQ(az->args[13], "model_providers.azure.env_key='AZURE_OPENAI_API_KEY'");

  const auto chat = render_agent_config(profile_with("https://b", "m", "k"), "openai-chat",
                                        "opencode", provider());
  ASSERT_TRUE(chat);
  // Compared as text, which also fixes member order and layout. The model m is not in the catalog
  // and is passed through under its own name.
  EXPECT_EQ(chat->settings_files.at(0).contents,
            "{\n"
            "  \"$schema\": \"https://opencode.ai/config.json\",\n"
            "  \"model\": \"acme/m\",\n"
            "  \"provider\": {\n"
            "    \"acme\": {\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "      \"name\": \"Acme AI\",\n"
            "      \"options\": {\n"
            "        \"baseURL\": \"https://b\",\n"
            "        \"apiKey\": \"{env:QUILLBAY_OPENCODE_API_KEY}\",\n"
            "        \"setCacheKey\": true\n"
            "      },\n"
            "      \"models\": {\n"
            "        \"m\": { \"name\": \"m\" }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(chat->state_file_env, (StateFileEnv{"OPENCODE_CONFIG", "opencode.json"}));
}

TEST(RenderAgentConfig, VariablesFromProfileCatalogAndCredentials) {
  // The blank model counts as not set, so config.models is searched next, and after it the
  // endpoint's catalog.
  ProfileDef profile = profile_with("https://b", " ", "k");
  auto& config = profile.api_configs["openai-responses"];
  // A disabled entry is passed over: off comes first, but acme-small is the one that is used.
  config.models.resize(2);
  config.models[0].id = "off";
  config.models[0].enabled = false;
  config.models[1].id = "acme-small";
  config.reasoning_effort = "high";
  // Credentials never replace a variable of the render, and only declared fields count.
  profile.credentials["model"] = "cred-model";
  profile.credentials["base_url"] = "https://evil";
  profile.credentials["reasoning_effort"] = "low";
  profile.credentials["provider_id"] = "evil";
  profile.credentials["undeclared"] = "x";

  // A copy, because the rules are edited in place. The reference taken from it stays valid only
  // while p and its vectors are not resized.
  ProviderCatalog p = provider();
  auto& rules = *p.endpoints[0].auth_modes[0].render;
  rules.settings_files = {{"vars.txt",
                           "{{provider_id}}|{{provider_label}}|{{api_type}}|{{base_url}}|"
                           "{{model}}|{{model_context_window}}|{{reasoning_effort}}|"
                           "{{undeclared}}|{{api_key}}"}};
  const auto r = render_agent_config(profile, "openai-responses", "claude", p);
  ASSERT_TRUE(r) << r.error().message();
  // The bars make empty values visible. acme-small has no context window in the catalog, so
  // nothing stands between it and high; undeclared is empty as well, although the profile has a
  // credential of that name.
  EXPECT_EQ(r->settings_files[0].contents,
            "acme|Acme AI|openai-responses|https://b|acme-small||high||k");

  // No model anywhere in the profile: the endpoint's first catalog model, with its window.
  profile.api_configs["openai-responses"].models.clear();
  const auto first = render_agent_config(profile, "openai-responses", "claude", p);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->settings_files[0].contents,
            "acme|Acme AI|openai-responses|https://b|acme-large|200000|high||k");

  // A template for a credential the user left empty renders nothing and is left out.
  const auto anth = render_agent_config(profile, "anthropic", "claude", provider());
  ASSERT_TRUE(anth);
  EXPECT_FALSE(env_map(anth->env).contains("CLOUD_PROJECT"));
  // The anthropic config still has the blank model, so the first model of that endpoint is taken.
  EXPECT_EQ(env_map(anth->env).at("ANTHROPIC_MODEL"), "acme-claude");
}

TEST(RenderAgentConfig, FailuresNameTheirCause) {
  const ProfileDef base = profile_with("https://b", "m", "k");
  auto with = [&](auto change) {
    ProfileDef p = base;
    change(p);
    return p;
  };
  // Index 3 is the gemini endpoint, whose one auth mode has render rules; dereferencing render
  // depends on that.
  auto bad_env = [](std::string name) {
    ProviderCatalog p = provider();
    p.endpoints[3].auth_modes[0].render->env.emplace(name, "v");
    return p;
  };
  auto bad_path = [](std::string rel) {
    ProviderCatalog p = provider();
    p.endpoints[3].auth_modes[0].render->settings_files.push_back({rel, "x"});
    return p;
  };
  struct Case {
    ProfileDef profile;
    std::string kind;
    std::string agent;
    ProviderCatalog provider;
    std::string message;
  };
  // The message names an endpoint_id just when the profile sets one. The fixture's gemini endpoint
  // does not offer google_oauth, whereas anthropic lists oauth_via_cli but without render rules,
  // hence two different messages. In the last case the catalog is unchanged, which shows that the
  // id check looks at the profile's provider.
  const std::vector<Case> cases = {
      {with([](ProfileDef& p) { p.api_configs["openai-chat"].endpoint_id = "us"; }), "openai-chat",
       "opencode", provider(),
       "provider 'acme' has no endpoint for api_type 'openai-chat' endpoint_id 'us'"},
      {base, "openai-chat", "opencode",
       [] {
         ProviderCatalog p = provider();
         p.endpoints.erase(p.endpoints.begin() + 1);
         return p;
       }(),
       "provider 'acme' has no endpoint for api_type 'openai-chat'"},
      {with([](ProfileDef& p) { p.auth_mode = AuthMode::GoogleOauth; }), "gemini", "gemini",
       provider(), "endpoint 'gemini' has no auth mode 'google_oauth'"},
      {with([](ProfileDef& p) { p.auth_mode = AuthMode::OauthViaCli; }), "anthropic", "claude",
       provider(),
       "auth mode 'oauth_via_cli' has no render rules (only oauth flows skip rendering, which "
       "v1 doesn't expose)"},
      {base, "gemini", "opencode", provider(),
       "opencode launch is not wired for api kind 'gemini'"},
      {base, "gemini", "gemini", bad_env("1ABC"), "invalid env key in render rules: '1ABC'"},
      {base, "gemini", "gemini", bad_env("A-B"), "invalid env key in render rules: 'A-B'"},
      {base, "gemini", "gemini", bad_env("ÄB"), "invalid env key in render rules: 'ÄB'"},
      {base, "gemini", "gemini", bad_env(""), "invalid env key in render rules: ''"},
      {base, "gemini", "gemini", bad_path("../x"), "rel_path must not contain '..': '../x'"},
      {with([](ProfileDef& p) { p.provider = "acme\"]"; }), "gemini", "gemini", provider(),
       "provider id 'acme\"]' must match [a-z0-9_-]+"},
  };
  for (const auto& c : cases) {
    const auto r = render_agent_config(c.profile, c.kind, c.agent, c.provider);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RenderAgentConfig, LaunchSpecAndStateFile) {
  const ProfileDef profile = profile_with("https://b", "large", "k");
  TemplateVars vars{{"model", "acme-large"}, {"api_key", "k"}, {"base_url", "https://b"}};
  const auto spec = model_launch_spec("work", "openai-responses", provider().endpoints[0],
                                      "Acme AI", vars, "quillbay-work-openai-responses");
  EXPECT_EQ(spec.context_window, 200000u);
  EXPECT_TRUE(spec.image_input);  // from the model
  EXPECT_TRUE(spec.web_search);   // from the endpoint
  EXPECT_FALSE(spec.file_input);
  EXPECT_TRUE(spec.reasoning);
  EXPECT_EQ(spec.api_key, "k");
  vars.erase("model");
  EXPECT_EQ(
      model_launch_spec("work", "openai-responses", provider().endpoints[0], "Acme AI", vars, "p")
          .context_window,
      std::nullopt);

  // The variable needs both the right agent and the right file: opencode without opencode.json
  // gets none, and neither does codex with it.
  const std::vector<SettingsFile> catalog_only{{"codex-model-catalog-x.json", "{}"}};
  EXPECT_EQ(state_file_env_for("opencode", catalog_only), std::nullopt);
  EXPECT_EQ(state_file_env_for("codex", {{{"opencode.json", ""}}}), std::nullopt);
}

TEST(RenderAgentConfig, PiAndQbAgentUseTheirOwnLaunchConfiguration) {
  const ProfileDef profile = profile_with("https://b", "acme-claude", "k");
  const auto pi = render_agent_config(profile, "anthropic", "pi", provider());
  ASSERT_TRUE(pi) << pi.error().message();
  EXPECT_EQ(pi->env, (EnvList{{"QUILLBAY_PI_API_KEY", "k"}}));
  EXPECT_EQ(pi->args.at(3), "quillbay-work-anthropic");
  EXPECT_EQ(pi->args.at(5), "acme-claude");
  // The file name is built around the name passed at argument index 3, which itself joins the
  // profile id and the API kind.
  EXPECT_EQ(pi->settings_files.at(0).rel_path, "pi-provider-quillbay-work-anthropic.mjs");

  const auto qb = render_agent_config(profile, "anthropic", "qb-agent", provider());
  ASSERT_TRUE(qb) << qb.error().message();
  // The order counts here: entry 0 carries a configuration as JSON text and entry 1 the key.
  ASSERT_EQ(qb->env.size(), 2u);
  const auto config = json::Json::parse(qb->env[0].second);
  EXPECT_EQ(config["provider"], "acme");
  EXPECT_EQ(config["baseUrl"], "https://b");
  EXPECT_EQ(qb->env[1], (std::pair<std::string, std::string>{"QUILLBAY_MODEL_API_KEY", "k"}));

  EXPECT_EQ(render_agent_config(profile, "gemini", "pi", provider()).error().message(),
            "Pi launch is not wired for api kind 'gemini'");
}

}  // namespace
}  // namespace qb::profiles::render
