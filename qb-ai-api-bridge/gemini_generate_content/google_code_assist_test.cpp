/*
 * Checks the keyword filter alone, then the schema cleaner, then the walk over a request's tools.
 * Results are compared as compact JSON text, so the order of members is checked along with their
 * values.
 */
#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"

namespace qb::api_bridge::gemini_generate_content::google_code_assist {
namespace {

// The refused keys include a change of case, a leading space, a prefix of an allowed word and the
// empty key, so any match looser than byte equality fails here.
TEST(CodeAssistSchema, OnlyTheThirteenKeywordsPass) {
  for (const char* key :
       {"type", "enum", "items", "format", "minimum", "maximum", "nullable", "required", "minItems",
        "maxItems", "properties", "description", "propertyOrdering"}) {
    EXPECT_TRUE(schema_key_allowed(key)) << key;
  }
  for (const char* key : {"Type", "title", "default", "additionalProperties", " type", "typ", ""}) {
    EXPECT_FALSE(schema_key_allowed(key)) << key;
  }
}

TEST(CodeAssistSchema, CleaningWalksPropertiesAndItems) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the second case property "b" loses its sole key but stays as {}. In the fifth, "items" is
  // an array, which ends the walk, so the "title" inside it survives.
  for (
      const auto& c : {
          Case{R"({"title":"t","type":"object","additionalProperties":false,"required":["a"]})",
               R"({"type":"object","required":["a"]})"},
          Case{
              R"({"type":"object","properties":{"a":{"type":"string","default":"x"},"b":{"title":"b"}}})",
              R"({"type":"object","properties":{"a":{"type":"string"},"b":{}}})"},
          // A "properties" that is no object goes; the last member takes its place.
          Case{R"({"properties":[1],"type":"object","description":"d"})",
               R"({"description":"d","type":"object"})"},
          Case{
              R"({"type":"array","items":{"type":"array","items":{"type":"string","pattern":"x"}}})",
              R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})"},
          Case{R"({"type":"array","items":[{"title":"kept"}]})",
               R"({"type":"array","items":[{"title":"kept"}]})"},
          Case{R"("text")", R"("text")"},
      }) {
    auto schema = json::parse(c.in).value();
    clean_schema(schema);
    EXPECT_EQ(json::to_compact(schema), c.out) << c.in;
  }
}

TEST(CodeAssistSchema, RequestToolsOfBothSpellingsAreCleaned) {
  // One tool uses both spellings, and one declaration has no parameters. The list that is an
  // object and the tool that is a number must come through unchanged, as must the top-level
  // "title", because it lies outside any "parameters".
  auto body = json::parse(R"({"tools":[
      {"function_declarations":[{"name":"a","parameters":{"title":"x","type":"object"}},{"name":"n"}],
       "functionDeclarations":[{"parameters":{"default":1}}]},
      {"function_declarations":{"parameters":{"title":"not an array"}}},
      7],"title":"kept"})")
                  .value();
  clean_request_schemas(body);
  EXPECT_EQ(
      json::to_compact(body),
      R"({"tools":[{"function_declarations":[{"name":"a","parameters":{"type":"object"}},{"name":"n"}],)"
      R"("functionDeclarations":[{"parameters":{}}]},{"function_declarations":{"parameters":{"title":"not an array"}}},7],"title":"kept"})");
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
