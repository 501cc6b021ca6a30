#include "core/profiles/codex_metadata.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/config/settings_test_support.h"
#include "core/profiles/render_codex_catalog.h"
#include "core/profiles/render_files.h"

namespace qb::profiles::codex_metadata {
namespace {

std::vector<std::string> keys(const json::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(CodexMetadata, EntryFromTheFallbackObject) {
  const CodexModelEntry entry{std::nullopt, "m1", "Acme", {}};
  const auto built = model_entry_json(entry, std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["description"], "Acme m1");
  for (const char* key :
       {"context_window", "contextWindow", "max_context_window", "maxContextWindow"}) {
    EXPECT_TRUE((*built)[key].is_null()) << key;
  }
  EXPECT_EQ((*built)["input_modalities"], json::Json::array({"text"}));
  EXPECT_EQ((*built)["supportsSearchTool"], false);
  const auto names = keys(*built);
  ASSERT_EQ(names.size(), 38u);
  EXPECT_EQ(names.front(), "slug");
  EXPECT_EQ(names[30], "supports_search_tool");
  EXPECT_EQ(
      std::vector<std::string>(names.begin() + 31, names.end()),
      (std::vector<std::string>{"model", "id", "displayName", "contextWindow", "maxContextWindow",
                                "inputModalities", "supportsSearchTool"}));
}

TEST(CodexMetadata, TemplateKeysKeepTheirPlaces) {
  const json::Json templ = json::Json::parse(
      R"({"slug":"gpt","extra":1,"context_window":5,"input_modalities":["text"]})");
  const CodexModelEntry entry{1000000, "m", "L", {true, true, true}};
  const auto built = model_entry_json(entry, templ);
  ASSERT_TRUE(built);
  const auto names = keys(*built);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"slug", "extra", "context_window", "input_modalities"}));
  EXPECT_EQ((*built)["extra"], 1);
  EXPECT_EQ((*built)["maxContextWindow"], 1000000);
  EXPECT_EQ((*built)["inputModalities"], json::Json::array({"text", "image", "file"}));
  EXPECT_EQ((*built)["supports_search_tool"], true);
  EXPECT_EQ(model_entry_json(entry, json::Json::array()), std::nullopt);
}

TEST(CodexMetadata, CatalogText) {
  const CodexModelEntry entries[] = {{std::nullopt, "a", "L", {}}, {7, "b", "L", {}}};
  const auto text = model_catalog_json(entries, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"models\": [\n    {\n      \"slug\": \"a\","));
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_EQ(model_catalog_json({}, std::nullopt), std::nullopt);
  EXPECT_EQ(model_catalog_json(entries, json::Json("not an object")), std::nullopt);
}

TEST(CodexMetadata, TemplateFromTheCliOutput) {
  const struct {
    std::string_view output;
    std::optional<std::string> slug;
  } cases[] = {
      {R"({"models":[{"slug":"a"},{"slug":"gpt-5.5"},{"slug":"b"}]})", "gpt-5.5"},
      {R"({"models":[{"slug":"a"},{"slug":"b"}]})", "a"},
      {R"({"models":[]})", std::nullopt},
      {R"({"models":{}})", std::nullopt},
      {R"({"other":[{"slug":"a"}]})", std::nullopt},
      {"warning: not json", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto templ = template_from_output(c.output);
    ASSERT_EQ(templ.has_value(), c.slug.has_value()) << c.output;
    if (templ) {
      EXPECT_EQ((*templ)["slug"], *c.slug);
    }
  }
}

TEST(CodexMetadata, ModelListIsTomlInListOrder) {
  const CodexModelEntry entries[] = {{200000, "vendor/m \"x\"", "L", {true, false, true}},
                                     {std::nullopt, "small", "L", {}}};
  const auto text = provider_models_toml(entries);
  ASSERT_TRUE(text);
  const auto doc = toml::parse("models = " + *text);
  const auto* list = doc["models"].as_array();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const auto& first = *list->get(0)->as_table();
  EXPECT_EQ(first["model"].value<std::string>(), "vendor/m \"x\"");
  EXPECT_EQ(first["displayName"].value<std::string>(), "vendor/m \"x\"");
  EXPECT_EQ(first["maxContextWindow"].value<std::int64_t>(), 200000);
  EXPECT_EQ(first["inputModalities"].as_array()->size(), 2u);
  EXPECT_EQ(first["supports_search_tool"].value<bool>(), true);
  const auto& second = *list->get(1)->as_table();
  EXPECT_FALSE(second.contains("context_window"));
  EXPECT_EQ(second["supportsSearchTool"].value<bool>(), false);
  EXPECT_EQ(provider_models_toml({}), std::nullopt);
  const CodexModelEntry huge[] = {{UINT64_MAX, "h", "L", {}}};
  EXPECT_NE(provider_models_toml(huge)->find("context_window = 9223372036854775807"),
            std::string::npos);
}

class CodexCatalogRender : public config::testing::TempDataDirTest {};

TEST_F(CodexCatalogRender, FileNameOverridesAndConditions) {
  EXPECT_EQ(render::codex_model_catalog_file_name("vendor/model v2"),
            "codex-model-catalog-vendor_model_v2.json");
  EXPECT_EQ(render::codex_model_catalog_file_name("%%%"), "codex-model-catalog-___.json");
  EXPECT_EQ(render::codex_model_catalog_file_name(std::string(200, 'a')),
            "codex-model-catalog-" + std::string(96, 'a') + ".json");

  const render::TemplateVars full{
      {"model", "m"}, {"provider_label", "Acme"}, {"provider_id", "acme"}};
  std::vector<render::SettingsFile> files;
  std::vector<std::string> args;
  ASSERT_TRUE(render::render_codex_model_catalog("work", "codex", full, {}, 8, files, args));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(args[1].starts_with("model_providers.acme.models=[{ model = \"m\""));
  EXPECT_EQ(args[3],
            "model_catalog_json='" +
                (render::profile_state_dir("work") / "codex-model-catalog-m.json").string() + "'");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel_path, "codex-model-catalog-m.json");

  const struct {
    std::string agent;
    render::TemplateVars vars;
    std::size_t args, files;
  } cases[] = {
      {"codex", {{"model", "m"}, {"provider_label", "Acme"}}, 2, 1},  // no models override
      {"codex", {{"model", "m"}, {"provider_id", "acme"}}, 0, 0},
      {"codex", {{"model", ""}, {"provider_label", "Acme"}}, 0, 0},
      {"claude", full, 0, 0},
  };
  for (const auto& c : cases) {
    files.clear();
    args.clear();
    ASSERT_TRUE(render::render_codex_model_catalog("work", c.agent, c.vars, {}, {}, files, args));
    EXPECT_EQ(args.size(), c.args) << c.agent;
    EXPECT_EQ(files.size(), c.files) << c.agent;
  }
}

}  // namespace
}  // namespace qb::profiles::codex_metadata
