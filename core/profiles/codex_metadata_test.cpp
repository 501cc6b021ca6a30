#include "core/profiles/codex_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::profiles::codex_metadata {
namespace {

using json::Json;

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : obj.items()) keys.push_back(key);
  return keys;
}

ContentCapabilities caps(bool image, bool file, bool search) {
  ContentCapabilities c;
  c.image_input = image;
  c.file_input = file;
  c.web_search = search;
  return c;
}

const std::vector<std::string> kSetKeys = {"model",
                                           "id",
                                           "displayName",
                                           "contextWindow",
                                           "maxContextWindow",
                                           "inputModalities",
                                           "supportsSearchTool"};

TEST(CodexModelMetadata, FallbackEntryOfAPlainModel) {
  const auto entry = model_entry_json({"m1", "Acme", std::nullopt, {}}, std::nullopt);
  ASSERT_TRUE(entry);
  std::vector<std::string> want = {"slug",
                                   "display_name",
                                   "description",
                                   "default_reasoning_level",
                                   "supported_reasoning_levels",
                                   "shell_type",
                                   "visibility",
                                   "supported_in_api",
                                   "priority",
                                   "additional_speed_tiers",
                                   "service_tiers",
                                   "default_service_tier",
                                   "availability_nux",
                                   "upgrade",
                                   "base_instructions",
                                   "supports_reasoning_summaries",
                                   "default_reasoning_summary",
                                   "support_verbosity",
                                   "default_verbosity",
                                   "apply_patch_tool_type",
                                   "web_search_tool_type",
                                   "truncation_policy",
                                   "supports_parallel_tool_calls",
                                   "supports_image_detail_original",
                                   "context_window",
                                   "max_context_window",
                                   "auto_compact_token_limit",
                                   "effective_context_window_percent",
                                   "experimental_supported_tools",
                                   "input_modalities",
                                   "supports_search_tool"};
  want.insert(want.end(), kSetKeys.begin(), kSetKeys.end());
  EXPECT_EQ(keys_of(*entry), want);

  const Json& e = *entry;
  for (const char* key : {"slug", "model", "id", "display_name", "displayName"}) {
    EXPECT_EQ(e[key], "m1") << key;
  }
  EXPECT_EQ(e["description"], "Acme m1");
  for (const char* key :
       {"context_window", "contextWindow", "max_context_window", "maxContextWindow"}) {
    EXPECT_TRUE(e[key].is_null()) << key;
  }
  EXPECT_EQ(e["input_modalities"], Json::array({"text"}));
  EXPECT_EQ(e["inputModalities"], Json::array({"text"}));
  EXPECT_EQ(e["supports_search_tool"], false);
  EXPECT_EQ(e["supportsSearchTool"], false);
  // Fallback values that are not set per model.
  EXPECT_EQ(e["priority"], 99);
  EXPECT_EQ(json::to_compact(e["truncation_policy"]), R"({"mode":"bytes","limit":10000})");
  EXPECT_EQ(e["effective_context_window_percent"], 95);
}

TEST(CodexModelMetadata, CapabilitiesAndContextWindow) {
  struct Case {
    ContentCapabilities caps;
    Json modalities;
    bool search;
  };
  const Case cases[] = {
      {caps(true, true, false), Json::array({"text", "image", "file"}), false},
      {caps(false, true, false), Json::array({"text", "file"}), false},
      {caps(true, false, false), Json::array({"text", "image"}), false},
      {caps(false, false, true), Json::array({"text"}), true},
  };
  for (const auto& c : cases) {
    const auto e = model_entry_json({"m", "L", 1000000, c.caps}, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["input_modalities"], c.modalities);
    EXPECT_EQ((*e)["inputModalities"], c.modalities);
    EXPECT_EQ((*e)["supports_search_tool"], c.search);
    EXPECT_EQ((*e)["supportsSearchTool"], c.search);
    for (const char* key :
         {"context_window", "contextWindow", "max_context_window", "maxContextWindow"}) {
      EXPECT_EQ(json::to_compact((*e)[key]), "1000000") << key;
    }
  }
}

TEST(CodexModelMetadata, TemplateKeysKeepTheirPlace) {
  // A template with every fallback key: those keep their positions (set ones with new values),
  // the seven camel-case and id keys are appended.
  Json full = *model_entry_json({"x", "y", std::nullopt, {}}, std::nullopt);
  for (const auto& key : kSetKeys) json::remove_member(full, key);
  full["priority"] = 3;
  const auto from_full = model_entry_json({"m1", "Acme", 5, {}}, full);
  ASSERT_TRUE(from_full);
  auto want = keys_of(full);
  want.insert(want.end(), kSetKeys.begin(), kSetKeys.end());
  EXPECT_EQ(keys_of(*from_full), want);
  EXPECT_EQ((*from_full)["priority"], 3);

  // A sparse template: its own keys first (set ones replaced in place), the missing keys of the
  // set in their fixed order.
  const Json sparse = Json::parse(R"({"extra":{"a":1},"slug":"old","upgrade":{"to":"x"}})");
  const auto from_sparse = model_entry_json({"m1", "Acme", std::nullopt, {}}, sparse);
  ASSERT_TRUE(from_sparse);
  EXPECT_EQ(json::to_compact(*from_sparse),
            R"({"extra":{"a":1},"slug":"m1","upgrade":null,"model":"m1","id":"m1",)"
            R"("display_name":"m1","displayName":"m1","description":"Acme m1",)"
            R"("availability_nux":null,"additional_speed_tiers":[],"service_tiers":[],)"
            R"("context_window":null,"contextWindow":null,"max_context_window":null,)"
            R"("maxContextWindow":null,"input_modalities":["text"],"inputModalities":["text"],)"
            R"("supports_search_tool":false,"supportsSearchTool":false})");

  // A template that is no object yields no entry, and so no catalog.
  const CodexModelSpec spec{"m1", "Acme", std::nullopt, {}};
  EXPECT_EQ(model_entry_json(spec, Json::array()), std::nullopt);
  EXPECT_EQ(model_catalog_json(std::vector{spec}, Json("text")), std::nullopt);
}

TEST(CodexModelMetadata, CatalogText) {
  EXPECT_EQ(model_catalog_json({}, std::nullopt), std::nullopt);
  EXPECT_EQ(model_catalog_json(std::vector<CodexModelSpec>{}), std::nullopt);

  const std::vector<CodexModelSpec> specs = {{"a", "P", std::nullopt, {}},
                                             {"b", "P", 7, caps(true, false, false)}};
  const Json tmpl = Json::parse(R"({"priority":1,"truncation_policy":{}})");
  const auto text = model_catalog_json(specs, tmpl);
  ASSERT_TRUE(text);
  const std::string first_entry =
      "    {\n"
      "      \"priority\": 1,\n"
      "      \"truncation_policy\": {},\n"
      "      \"slug\": \"a\",\n";
  EXPECT_TRUE(text->starts_with("{\n  \"models\": [\n" + first_entry)) << *text;
  EXPECT_TRUE(text->ends_with("      \"supportsSearchTool\": false\n    }\n  ]\n}")) << *text;
  const Json back = Json::parse(*text);
  ASSERT_EQ(back["models"].size(), 2u);
  EXPECT_EQ(back["models"][0]["id"], "a");
  EXPECT_EQ(back["models"][1]["id"], "b");
  EXPECT_EQ(back["models"][1]["contextWindow"], 7);
}

TEST(CodexModelTemplate, ChosenFromTheListing) {
  struct Case {
    const char* output;
    std::optional<const char*> chosen;  // compact text of the chosen element
  };
  const Case cases[] = {
      {R"({"models":[{"slug":"a"},{"slug":"gpt-5.5","n":1},{"slug":"b"}]})",
       R"({"slug":"gpt-5.5","n":1})"},
      {R"({"models":[{"slug":"a"},{"slug":"b"}]})", R"({"slug":"a"})"},
      {R"({"models":[{"slug":["gpt-5.5"]},"x"]})", R"({"slug":["gpt-5.5"]})"},
      {R"({"models":[]})", std::nullopt},
      {R"({"models":{}})", std::nullopt},
      {R"({"other":[1]})", std::nullopt},
      {R"([{"slug":"a"}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = template_from_model_listing(c.output);
    if (!c.chosen) {
      EXPECT_EQ(got, std::nullopt) << c.output;
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(json::to_compact(*got), *c.chosen) << c.output;
    }
  }
}

TEST(CodexModelTemplate, ReadFromTheInstalledCli) {
  qb::testing::TempDir bin("codex-bin");
  const std::filesystem::path codex = bin / "codex";
  const auto install = [&](const std::string& body) {
    qb::testing::write_file(codex, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
  };
  const process::env::EnvMap env{{"PATH", bin.path().string()}};

  EXPECT_EQ(read_codex_model_template(env), std::nullopt);  // not installed

  install(R"([ "$*" = "debug models --bundled" ] || exit 3
echo '{"models":[{"slug":"gpt-5"},{"slug":"gpt-5.5"}]}')");
  const auto got = read_codex_model_template(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::to_compact(*got), R"({"slug":"gpt-5.5"})");

  install(R"(echo '{"models":[{"slug":"a"}]}'; exit 1)");
  EXPECT_EQ(read_codex_model_template(env), std::nullopt);
  install("echo 'codex 1.0'");
  EXPECT_EQ(read_codex_model_template(env), std::nullopt);
}

}  // namespace
}  // namespace qb::profiles::codex_metadata
