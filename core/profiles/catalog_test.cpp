/*
 * Tests for the provider catalog's reading rules, lookups and JSON form, and for joining a base
 * URL with a request path. The cases run against two kinds of data: the shipped catalog, reached
 * through all_providers and find_provider, and small documents or records built in the tests.
 * Expectations on the shipped catalog pin exact counts, ids and texts, so editing the embedded
 * provider files means editing them here too. Lookups hand out pointers into one list that is
 * loaded once per process, which is why several tests compare addresses rather than contents.
 * ASSERT is used mostly where later lines index or dereference the checked value.
 */
#include "core/profiles/catalog.h"
#include "core/profiles/endpoint_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qb::profiles {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pins the shape of the shipped catalog. The table fixes the order of providers and endpoints as
// well as their number, so moving an entry in the manifest fails here just as adding one does.
TEST(ProviderCatalog, EmbeddedCatalogHasEveryProviderEndpointAndModel) {
  // Models per endpoint, in file order, for each provider in manifest order.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> expected = {
      {"moonshot", {10, 10, 10, 10, 1, 1}},
      {"dashscope", {7, 5, 5, 8, 4, 4, 7, 5, 5, 8}},
      {"openrouter", {4}},
      {"minimax", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"mimo", {5, 5, 5, 5}},
      {"deepseek", {2, 2}},
      {"volcengine", {4, 7, 7, 4, 4, 7, 7}},
      {"zai", {6, 6, 4, 4, 4, 4}},
      {"gemini", {6, 6, 6, 6}},
      {"xai", {2, 2}},
      {"nvidia", {6}},
      {"azure", {0}},
  };
  // The first call in the process loads the embedded files. A catalog that doesn't load aborts the
  // whole test program at this point instead of failing one expectation.
  auto providers = catalog::all_providers();
  // Must stop the test on a mismatch, since the loop below indexes expected with the provider's
  // position.
  ASSERT_EQ(providers.size(), expected.size());
  std::map<std::string, int> kinds;
  std::map<std::string, int> modes;
  std::set<std::string> model_ids;
  std::size_t model_entries = 0;
  for (std::size_t p = 0; p < providers.size(); ++p) {
    const ProviderCatalog& provider = providers[p];
    SCOPED_TRACE(provider.id);
    EXPECT_EQ(provider.id, expected[p].first);
    EXPECT_FALSE(provider.hidden_from_picker);
    EXPECT_TRUE(provider.icon && provider.homepage);
    // Guards expected[p].second[e] in the same way for the inner loop.
    ASSERT_EQ(provider.endpoints.size(), expected[p].second.size());
    for (std::size_t e = 0; e < provider.endpoints.size(); ++e) {
      const EndpointDef& endpoint = provider.endpoints[e];
      EXPECT_EQ(endpoint.models.size(), expected[p].second[e]) << "endpoint " << e;
      ++kinds[endpoint.api_type];
      // The set folds an id offered by several endpoints into one, while model_entries counts each
      // occurrence.
      for (const ModelDef& model : endpoint.models) model_ids.insert(model.id);
      model_entries += endpoint.models.size();
      // One auth mode per endpoint, always renderable.
      ASSERT_EQ(endpoint.auth_modes.size(), 1u);
      const AuthModeDef& mode = endpoint.auth_modes[0];
      ++modes[mode.mode];
      EXPECT_TRUE(mode.render.has_value());
      ASSERT_EQ(mode.fields.size(), 1u);
      // The google_oauth mode is left out on purpose: its single field is neither secret nor
      // required, as EmbeddedCatalogValues checks.
      if (mode.mode == "api_key") {
        EXPECT_EQ(mode.fields[0].name, "api_key");
        EXPECT_TRUE(mode.fields[0].secret && mode.fields[0].required);
      }
    }
  }
  // The kinds add up to 19 + 2 + 26 + 7 = 54 endpoints. With one auth mode each, the modes below
  // must reach the same total, 53 + 1.
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{
                {"anthropic", 19}, {"gemini", 2}, {"openai-chat", 26}, {"openai-responses", 7}}));
  EXPECT_EQ(modes, (std::map<std::string, int>{{"api_key", 53}, {"google_oauth", 1}}));
  // The sum of all the numbers in the table above, so a change to one endpoint's models needs both
  // places updated.
  EXPECT_EQ(model_entries, 280u);
  EXPECT_EQ(model_ids.size(), 65u);
}

// Spot checks of values that count tests can't see: template texts, headers, flags and
// per-endpoint capabilities.
TEST(ProviderCatalog, EmbeddedCatalogValues) {
  const ProviderCatalog* moonshot = catalog::find_provider("moonshot");
  ASSERT_NE(moonshot, nullptr);
  EXPECT_EQ(moonshot->label, "Kimi / Moonshot");
  // Both the API kind and the endpoint id are needed here, because one id may be shared by
  // endpoints of different kinds.
  const EndpointDef* chat = moonshot->find_endpoint("openai-chat", "moonshot-global");
  ASSERT_NE(chat, nullptr);
  // Reaching through render relies on each shipped auth mode having render rules, which the test
  // above checks. The size is asserted because entries 0 and 1 are read next.
  ASSERT_EQ(chat->auth_modes[0].render->settings_files.size(), 2u);
  // The placeholders come back unexpanded: loading stores the template as written, and only the
  // JSON escapes of the file are resolved.
  EXPECT_EQ(chat->auth_modes[0].render->settings_files[0].template_text,
            "model = \"{{model}}\"\nmodel_provider = \"moonshot\"\nmodel_reasoning_effort = "
            "\"high\"\ndisable_response_storage = true\n\n[model_providers.moonshot]\nname = "
            "\"Moonshot\"\nbase_url = \"{{base_url}}\"\nwire_api = \"chat\"\nrequires_openai_auth "
            "= true\n");
  EXPECT_EQ(chat->auth_modes[0].render->settings_files[1].rel_path, "auth.json");
  // The api_key in the placeholder is the name of the mode's form field, so the field and the
  // template have to be renamed together.
  EXPECT_EQ(chat->auth_modes[0].render->settings_files[1].template_text,
            "{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n");
  const EndpointDef* coding = moonshot->find_endpoint("anthropic", "kimi-coding");
  ASSERT_NE(coding, nullptr);
  // Compares the whole map, so an additional header fails as well as a changed one.
  EXPECT_EQ(coding->headers,
            (std::map<std::string, std::string>{{"User-Agent", "claude-code/0.1.0"}}));
  // The trailing slash is kept as the file has it. Joining with a path copes with that, as the
  // first case of BuildEndpointUrl shows.
  EXPECT_TRUE(coding->default_base_url.ends_with("/coding/"));
  EXPECT_EQ(coding->auth_modes[0].render->env.size(), 4u);

  const ProviderCatalog* gemini = catalog::find_provider("gemini");
  ASSERT_NE(gemini, nullptr);
  const EndpointDef* accounts = gemini->find_endpoint("gemini", "google-accounts");
  ASSERT_NE(accounts, nullptr);
  // An absent append_v1_path reads as true, so this endpoint's file has to say false explicitly.
  EXPECT_FALSE(accounts->append_v1_path);
  const FieldDef& project = accounts->auth_modes[0].fields[0];
  EXPECT_EQ(project.name, "google_cloud_project");
  // One expectation covers both flags: it fails as soon as either is true.
  EXPECT_FALSE(project.secret || project.required);
  EXPECT_EQ(project.placeholder, "Optional project id");

  const ProviderCatalog* dashscope = catalog::find_provider("dashscope");
  const EndpointDef* responses = dashscope->find_endpoint("openai-responses", "api-cn-beijing");
  ASSERT_NE(responses, nullptr);
  EXPECT_EQ(responses->headers.size(), 4u);
  EXPECT_TRUE(responses->capabilities.reasoning_effort);
  EXPECT_TRUE(responses->capabilities.content.web_search);
  // The same model differs per endpoint.
  EXPECT_TRUE(responses->find_model("qwen3.7-plus")->capabilities.web_search);
  // Model records belong to their endpoint. Sharing one record per model id across endpoints would
  // lose this difference in web_search.
  EXPECT_FALSE(dashscope->find_endpoint("openai-chat", "api-cn-beijing")
                   ->find_model("qwen3.7-plus")
                   ->capabilities.web_search);

  const EndpointDef& azure = catalog::find_provider("azure")->endpoints[0];
  // An empty base URL is a valid value and means that the user supplies the address.
  EXPECT_EQ(azure.default_base_url, "");
  EXPECT_EQ(azure.auth_modes[0].render->settings_files.size(), 1u);
  // This endpoint ships no models, so any name, however plausible, finds nothing.
  EXPECT_EQ(azure.find_model("gpt-5"), nullptr);
}

// A provider document with one endpoint whose parts the cases replace.
std::string provider_doc(std::string_view endpoint_extra, std::string_view model = R"({"id": "m"})",
                         std::string_view top_extra = "") {
  // The pieces are pasted in as raw JSON. top_extra lands between the label and the endpoints, and
  // endpoint_extra between the models and the auth modes, so each must be empty or end with a
  // comma. The model text goes inside the array and needs none.
  return std::string(R"({"id": "p", "label": "P", )") + std::string(top_extra) +
         R"("endpoints": [{"api_type": "anthropic", "default_base_url": "", "models": [)" +
         std::string(model) + "], " + std::string(endpoint_extra) +
         R"("auth_modes": [{"mode": "api_key", "fields": [{"name": "api_key", "label": "Key"}]}]}]})";
}

TEST(ProviderCatalog, ReadingAcceptsDefaultsAndNulls) {
  // Besides the nulls, this document carries the unknown keys "description", "Note" and "extra",
  // at three levels and with nested and null values. All must be skipped without rejecting the
  // text.
  auto read = ProviderCatalog::from_json(provider_doc(
      R"("description": {"x": [1]}, "label": null, "headers": {"A": "1", "A": "2"}, )",
      R"({"id": "m", "label": null, "context_window": 1000000, "Note": 1, "aliases": [" a "]})",
      R"("icon": null, "homepage": null, "extra": null, )"));
  ASSERT_TRUE(read) << read.error().message();
  const EndpointDef& endpoint = read->endpoints[0];
  EXPECT_FALSE(read->icon || read->homepage || read->hidden_from_picker);
  EXPECT_FALSE(endpoint.id || endpoint.label);
  // This is the one flag that defaults to true; its default comes from append_v1_path_default,
  // while the other flags here start as false.
  EXPECT_TRUE(endpoint.append_v1_path);
  EXPECT_FALSE(endpoint.auth_header);
  // The negation inside makes this demand that the content capabilities are empty.
  EXPECT_FALSE(endpoint.capabilities.reasoning_effort || !endpoint.capabilities.content.empty());
  // A repeated name in a string map is allowed and the last value wins. A repeated key of a record
  // is an error instead, as the case with two "id" members in ReadingRejects shows.
  EXPECT_EQ(endpoint.headers.at("A"), "2");
  EXPECT_EQ(endpoint.models[0].context_window, 1000000u);
  EXPECT_FALSE(endpoint.models[0].label);
  const FieldDef& field = endpoint.auth_modes[0].fields[0];
  EXPECT_FALSE(field.secret || field.required || field.placeholder || field.validate);
  // Absent render rules stay absent rather than becoming an empty RenderRules, which keeps the two
  // apart when the form is written.
  EXPECT_FALSE(endpoint.auth_modes[0].render);

  // Also checks the end of the text: a trailing line break is accepted, whereas " x" after the
  // document is rejected below.
  auto off = ProviderCatalog::from_json(provider_doc(R"("append_v1_path": false, )") + "\r\n");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->endpoints[0].append_v1_path);
}

TEST(ProviderCatalog, ReadingRejects) {
  // Each text breaks one rule and is paired with a part of the expected message. A number with an
  // exponent or a fraction counts as a wrong type even when its value is whole, such as 1e6, while
  // -1 has the right type but an invalid value. "API_TYPE" is skipped as an unknown key because
  // keys match exactly, so the error is the missing api_type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {provider_doc("", R"({"id": "m"})", R"("hidden_from_picker": null, )"), "invalid type"},
      {provider_doc(R"("headers": null, )"), "invalid type"},
      {provider_doc(R"("headers": {"A": 1}, )"), "invalid type"},
      {R"({"id": "p", "label": "P", "endpoints": [{"api_type": "a", "default_base_url": "",
          "models": null, "auth_modes": []}]})",
       "invalid type"},
      {provider_doc("", R"({"id": "m", "aliases": null})"), "invalid type"},
      {provider_doc("", R"({"id": "m", "capabilities": null})"), "invalid type"},
      {provider_doc("", R"({"id": "m", "context_window": 1e6})"), "invalid type"},
      {provider_doc("", R"({"id": "m", "context_window": 1000000.0})"), "invalid type"},
      {provider_doc("", R"({"id": "m", "context_window": -1})"), "invalid value"},
      {provider_doc("", R"({"id": "m", "id": "n"})"), "duplicate field `id`"},
      {provider_doc(R"("capabilities": null, )"), "invalid type"},
      {provider_doc("") + " x", "trailing characters"},
      {R"({"id": "p", "label": "P", "endpoints": [{"API_TYPE": "anthropic", "default_base_url": "",
          "auth_modes": []}]})",
       "missing field `api_type`"},
      {R"({"id": "p", "label": "P", "endpoints": [{"api_type": "a", "default_base_url": ""}]})",
       "missing field `auth_modes`"},
      {R"({"id": "p", "label": "P", "endpoints": [{"api_type": "a", "default_base_url": "",
          "auth_modes": [{"mode": "api_key", "render": {"env": null}}]}]})",
       "invalid type"},
      {R"({"id": "p", "label": "P", "endpoints": [{"api_type": "a", "default_base_url": "",
          "auth_modes": [{"mode": "m", "fields": [{"name": "n", "label": "l", "secret": null}]}]}]})",
       "invalid type"},
  };
  for (const auto& [text, message] : cases) {
    auto read = ProviderCatalog::from_json(text);
    // Stops here on success because error() may only be read when the result holds no value.
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().message(), HasSubstr(message)) << text;
  }
  // Empty lists are fine where the list is required.
  EXPECT_TRUE(ProviderCatalog::from_json(
      R"({"id": "p", "label": "P", "endpoints": [{"api_type": "a", "default_base_url": "",
          "models": [], "auth_modes": []}]})"));
}

TEST(ProviderCatalog, LoadChecksTheManifest) {
  // The smallest provider that loads: an empty endpoint list satisfies the required key.
  const std::string good = R"({"id": "a", "label": "A", "endpoints": []})";
  // std::less<> lets find take a string_view without building a string. The map must outlive the
  // lookup, which captures it by reference and returns views into its values.
  const std::map<std::string, std::string, std::less<>> files = {
      {"a.json", good},
      {"b.json", R"({"id": "other", "label": "B", "endpoints": []})"},
      {"bad.json", "{\"id\": \"\xff\"}"},
      {"manifest.json", R"({"providers": []})"},
  };
  catalog::CatalogFileLookup lookup =
      [&](std::string_view file) -> std::optional<std::string_view> {
    auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    // The returned view points into the map's own string, so nothing is copied and nothing dangles
    // while files exists.
    return it->second;
  };
  // The id and file are inserted without JSON escaping, so callers escape them. In the backslash
  // case the C++ literal has four, the JSON text two and the parsed file name one.
  auto manifest = [](std::string_view id, std::string_view file) {
    return R"({"providers": [{"id": ")" + std::string(id) + R"(", "file": ")" + std::string(file) +
           R"("}]})";
  };
  // A file name is refused for a separator, for "..", for being blank or for not ending in
  // lowercase ".json", each before the file is looked up. The UTF-8 check comes before parsing:
  // bad.json also lacks required keys, yet the encoding is what gets reported. A duplicate id is
  // an error even when both entries name the same file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {manifest(" ", "a.json"), "profile-catalog: manifest contains an empty provider id"},
      {manifest("a", "x/a.json"),
       "profile-catalog: manifest entry 'a' has invalid file 'x/a.json'"},
      {manifest("a", "x\\\\a.json"),
       "profile-catalog: manifest entry 'a' has invalid file 'x\\a.json'"},
      {manifest("a", "..a.json"),
       "profile-catalog: manifest entry 'a' has invalid file '..a.json'"},
      {manifest("a", " "), "profile-catalog: manifest entry 'a' has invalid file ' '"},
      {manifest("a", "a.JSON"), "profile-catalog: manifest entry 'a' has invalid file 'a.JSON'"},
      {manifest("a", "zz.json"),
       "profile-catalog: manifest entry 'a' references missing file 'zz.json'"},
      {manifest("a", "bad.json"),
       "profile-catalog: manifest entry 'a' file 'bad.json' is not valid UTF-8"},
      {manifest("b", "b.json"),
       "profile-catalog: manifest id 'b' does not match file 'b.json' id 'other'"},
      {R"({"providers": [{"id": "a", "file": "a.json"}, {"id": "a", "file": "a.json"}]})",
       "profile-catalog: duplicate provider id 'a'"},
  };
  for (const auto& [text, message] : cases) {
    auto loaded = catalog::load_catalog(text, lookup);
    ASSERT_FALSE(loaded) << text;
    // These messages are compared in full, since the loader words them itself. Parse failures
    // below are matched by prefix only, as the rest comes from the JSON reader.
    EXPECT_EQ(loaded.error(), message);
  }
  auto unparsable = catalog::load_catalog(R"({"providers": {}})", lookup);
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error(), StartsWith("profile-catalog: failed to parse manifest.json: "));
  // The manifest itself passes the name checks and then fails as a provider.
  auto self = catalog::load_catalog(manifest("m", "manifest.json"), lookup);
  ASSERT_FALSE(self);
  // Read as a provider, that text has only the key "providers", which is unknown there and
  // skipped, so the required keys are missing.
  EXPECT_THAT(self.error(),
              StartsWith("profile-catalog: failed to parse manifest.json for provider 'm': "));

  auto loaded = catalog::load_catalog(manifest("a", "a.json"), lookup);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 1u);
}

TEST(ProviderCatalog, ProviderAndEndpointLookups) {
  // Compares addresses: the lookup must return the one built-in record, not a copy of it.
  EXPECT_EQ(catalog::find_provider("custom"), &catalog::custom_provider());
  // Ids are neither trimmed nor case-folded, not even for "custom".
  for (std::string_view id : {"Custom", " custom", "custom ", " moonshot", "MOONSHOT", ""}) {
    EXPECT_EQ(catalog::find_provider(id), nullptr) << id;
  }
  EXPECT_EQ(catalog::find_provider("moonshot"), &catalog::all_providers()[0]);
  for (const ProviderCatalog& p : catalog::all_providers()) EXPECT_NE(p.id, "custom");

  const ProviderCatalog& gemini = *catalog::find_provider("gemini");
  const ProviderCatalog& deepseek = *catalog::find_provider("deepseek");
  struct Case {
    const ProviderCatalog* provider;
    std::string api_type;
    std::optional<std::string> endpoint_id;
    int index;  // -1 for none
  };
  // Kind and id must match on the same endpoint: "google-accounts" exists in gemini, but only
  // under the kind "gemini", so asking for it with "openai-chat" gives none. For deepseek,
  // "anthropic" matches the effective id, and "default" shows that an unmatched id doesn't fall
  // back to the first endpoint of the kind.
  const std::vector<Case> cases = {
      {&gemini, "openai-chat", "gemini-api", 2}, {&gemini, "gemini", "gemini-api", 0},
      {&gemini, "gemini", std::nullopt, 0},      {&gemini, "openai-chat", "google-accounts", -1},
      {&gemini, "anthropic", std::nullopt, -1},  {&deepseek, "anthropic", "anthropic", 0},
      {&deepseek, "anthropic", "default", -1},   {&deepseek, "openai-chat", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // The optional string is turned into an optional view by hand; the view points into the case
    // and stays valid through the call.
    const EndpointDef* found = c.provider->find_endpoint(
        c.api_type, c.endpoint_id ? std::optional<std::string_view>(*c.endpoint_id) : std::nullopt);
    // The expected result is an address inside the provider, so an equal endpoint elsewhere in the
    // list would not pass.
    const EndpointDef* want = c.index < 0 ? nullptr : &c.provider->endpoints[c.index];
    EXPECT_EQ(found, want) << c.provider->id << " " << c.api_type << " "
                           << c.endpoint_id.value_or("<none>");
  }

  const ProviderCatalog& custom = catalog::custom_provider();
  EXPECT_EQ(custom.icon, "\u2728");
  // Protects the access to endpoints 1 and 2 below.
  ASSERT_EQ(custom.endpoints.size(), 3u);
  EXPECT_EQ(custom.endpoints[1].api_type, "openai-responses");
  EXPECT_TRUE(custom.endpoints[1].capabilities.reasoning_effort);
  EXPECT_THAT(custom.endpoints[2].auth_modes[0].render->settings_files[0].template_text,
              HasSubstr("wire_api = \"chat\"\nsupports_websockets = false\n"));
}

TEST(ProviderCatalog, ModelLookups) {
  auto model = [](std::string id, std::vector<std::string> aliases = {}) {
    ModelDef m;
    m.id = std::move(id);
    m.aliases = std::move(aliases);
    return m;
  };
  EndpointDef endpoint;
  // The order matters: "a" carries the alias " b " and stands before the model whose id is "b".
  // The padding checks that aliases are trimmed, and the last model lists a name with a suffix as
  // its alias.
  endpoint.models = {model("kimi-k2.6"), model("a", {" b "}), model("b"),
                     model("glm-5.2", {"glm-5.2[1m]"})};
  struct Case {
    std::string name;
    std::optional<std::string> found;      // find_model
    std::optional<std::string> canonical;  // canonical_model_id
  };
  // The two lookups differ on bracketed names. For "kimi-k2.6[1m]", find_model compares the whole
  // name and finds nothing, while canonical_model_id first drops the suffix and matches the id.
  // "glm-5.2[1m]" succeeds in both, through the alias in one and the stripped name in the other.
  // Letter case always counts.
  const std::vector<Case> cases = {
      {" kimi-k2.6\t", "kimi-k2.6", "kimi-k2.6"},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {"KIMI-K2.6", std::nullopt, std::nullopt},
      {"b", "a", "a"},  // an earlier alias shadows a later id
      {"kimi-k2.6[1m]", std::nullopt, "kimi-k2.6"},
      {"glm-5.2[1m]", "glm-5.2", "glm-5.2"},
      {"unknown[1m]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ModelDef* model = endpoint.find_model(c.name);
    EXPECT_EQ(model ? std::optional<std::string>(model->id) : std::nullopt, c.found) << c.name;
    EXPECT_EQ(endpoint.canonical_model_id(c.name), c.canonical) << c.name;
  }

  const ProviderCatalog& gemini = *catalog::find_provider("gemini");
  const EndpointDef& native = gemini.endpoints[0];
  EXPECT_EQ(native.canonical_model_id("gemini-3-flash"), "gemini-3-flash-preview");
  // Two steps combine: the suffix is dropped, then the remaining name is resolved to the id of the
  // shipped model.
  EXPECT_EQ(native.canonical_model_id("gemini-3-flash[1m]"), "gemini-3-flash-preview");
  for (const EndpointDef& xai : catalog::find_provider("xai")->endpoints) {
    EXPECT_EQ(xai.canonical_model_id("grok-3"), "grok-4.3");
  }
  const EndpointDef* ark =
      catalog::find_provider("volcengine")->find_endpoint("openai-chat", "ark-api");
  // A caller may store the short name; the lookup returns the full catalog id, not the name it was
  // given.
  EXPECT_EQ(ark->canonical_model_id("doubao-seed-2-0-pro"), "doubao-seed-2-0-pro-260215");

  // Only the last bracket group is removed, so "a[b][c]" keeps "[b]". Empty brackets still count
  // as a suffix, and spaces left around the base are trimmed. A name must end in "]" after
  // trimming and have something before the "[", otherwise there is no result.
  const std::vector<std::pair<std::string, std::optional<std::string>>> suffixes = {
      {"glm-5.2[1m]", "glm-5.2"}, {"name []", "name"},
      {"a[b][c]", "a[b]"},        {" x[y] ", "x"},
      {"[1m]", std::nullopt},     {"name[", std::nullopt},
      {"name]", std::nullopt},    {"a[b]c", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [name, base] : suffixes) {
    auto stripped = catalog::strip_model_suffix(name);
    // The result is a view into name, so it is copied into a string only to compare it with the
    // expected value.
    EXPECT_EQ(stripped ? std::optional<std::string>(*stripped) : std::nullopt, base) << name;
  }
}

TEST(ProviderCatalog, BuildEndpointUrl) {
  struct Case {
    std::string base;
    std::string path;
    bool append_v1;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://h/v1/", "/chat/completions", true, "https://h/v1/chat/completions"},
      {"https://h/anthropic", "messages", true, "https://h/anthropic/v1/messages"},
      {"https://h/anthropic", "messages", false, "https://h/anthropic/messages"},
      {"https://h/api/paas/v4", "x", true, "https://h/api/paas/v4/x"},
      {"https://h/v1beta", "x", true, "https://h/v1beta/x"},
      {"https://h/v2alpha", "x", true, "https://h/v2alpha/x"},
      {"https://h/v10", "x", true, "https://h/v10/x"},
      {"https://h/v1beta1", "x", true, "https://h/v1beta1/v1/x"},
      {"https://h/V1", "x", true, "https://h/V1/v1/x"},
      {"https://h/v", "x", true, "https://h/v/v1/x"},
      {"https://h/v1.0", "x", true, "https://h/v1.0/v1/x"},
      {"https://h///", "//x", true, "https://h/v1/x"},
      {"v1", "x", true, "v1/x"},
      {"", "/x", true, "/v1/x"},
      {"", "/x", false, "/x"},
      {"https://h/ ", "x?q=A", false, "https://h/ /x?q=A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpoint_url::build_endpoint_url(c.base, c.path, c.append_v1), c.url)
        << c.base << " " << c.path;
  }
}

TEST(ProviderCatalog, JsonForm) {
  // The input is deliberately out of order, with "b" before "a" in the headers and "template"
  // before "rel_path", to show that the output order doesn't follow it. The first endpoint is
  // minimal and the second fills most members, so both the written and the omitted forms appear.
  auto provider = ProviderCatalog::from_json(R"({
    "id": "p", "label": "P", "hidden_from_picker": true,
    "endpoints": [
      {"api_type": "anthropic", "default_base_url": "u", "models": [], "auth_modes": []},
      {"id": "e", "label": "E", "api_type": "openai-chat", "default_base_url": "",
       "append_v1_path": false, "auth_header": true, "headers": {"b": "2", "a": "1"},
       "capabilities": {"reasoning_effort": true, "content": {"file_input": true}},
       "models": [{"id": "m", "aliases": ["x"], "context_window": 5,
                   "capabilities": {"image_input": true}}, {"id": "n", "label": "N"}],
       "auth_modes": [{"mode": "api_key", "fields": [{"name": "k", "label": "K"}],
                       "render": {"settings_files": [{"template": "t", "rel_path": "r"}]}},
                      {"mode": "o", "label": "O"}]}]})");
  ASSERT_TRUE(provider) << provider.error().message();
  // Compares the exact text, so member order and omissions are part of the contract.
  // hidden_from_picker is left out although it is true here, and append_v1_path appears only when
  // false. An absent model label is written as null when later members follow, as in "m", and
  // absent icon, placeholder and render are null too, whereas an endpoint's missing id or label is
  // dropped.
  EXPECT_EQ(
      json::to_compact(provider->to_json()),
      R"({"id":"p","label":"P","icon":null,"homepage":null,"endpoints":[)"
      R"({"api_type":"anthropic","default_base_url":"u","models":[],)"
      R"("capabilities":{"reasoning_effort":false},"auth_modes":[]},)"
      R"({"id":"e","label":"E","api_type":"openai-chat","default_base_url":"",)"
      R"("append_v1_path":false,"headers":{"a":"1","b":"2"},"auth_header":true,"models":[)"
      R"({"id":"m","label":null,"aliases":["x"],"context_window":5,"capabilities":{"image_input":true}},)"
      R"({"id":"n","label":"N"}],)"
      R"("capabilities":{"reasoning_effort":true,"content":{"file_input":true}},"auth_modes":[)"
      R"({"mode":"api_key","label":null,"fields":[{"name":"k","label":"K","secret":false,)"
      R"("required":false,"placeholder":null,"validate":null}],)"
      R"("render":{"env":{},"settings_files":[{"rel_path":"r","template":"t"}]}},)"
      R"({"mode":"o","label":"O","fields":[],"render":null}]}]})");
}

TEST(ProviderCatalog, PickerListSortsByLabelAndLeavesOutHidden) {
  auto provider = [](std::string id, std::string label, bool hidden = false) {
    ProviderCatalog p;
    p.id = std::move(id);
    p.label = std::move(label);
    p.hidden_from_picker = hidden;
    return p;
  };
  // The hidden "Aaa" would sort first if it were kept. "beta" and "BETA" are equal without letter
  // case, so they must keep their input order, b then b2; a plain byte comparison would put b2
  // first.
  const std::vector<ProviderCatalog> providers = {provider("b", "beta"), provider("h", "Aaa", true),
                                                  provider("a", "Alpha"), provider("b2", "BETA")};
  std::vector<std::string> ids;
  for (const json::Json& p : catalog::picker_json(providers)) ids.push_back(p.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "b2"}));

  // The shipped catalog offers all twelve.
  EXPECT_EQ(catalog::picker_json(catalog::all_providers()).size(), 12u);
}

}  // namespace
}  // namespace qb::profiles
