// The web search test's request reader, the overlay of the request on the saved search settings,
// and the written search records.

#include "desktop/onboarding/search_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"

namespace qb::desktop::onboarding {
namespace {

// A text that does not parse is recorded by EXPECT, which lets the test go on, so a null value is
// returned instead of dereferencing the empty result.
json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json(nullptr);
}

// Reduces the reader's error to its message text, the part the rejection cases below search
// through.
std::expected<TestWebSearchRequest, std::string> read(const std::string& text) {
  auto read = json::from_json<TestWebSearchRequest>(parsed(text));
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

TEST(TestWebSearchRequestReader, ReadsTheObjectAndArrayForms) {
  // The member "other" belongs to no field and must not make the read fail; absent optional
  // members read as empty.
  auto plain = read(R"({"query":"q","sources":{},"other":1})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->query, "q");
  EXPECT_FALSE(plain->max_results);
  EXPECT_FALSE(plain->search_context_size);
  EXPECT_TRUE(plain->sources.empty());

  // In the array form the position names the field: the query comes first and the sources fourth,
  // and a null in the second place reads as no maximum.
  auto array = read(R"(["q",null,null,{}])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->query, "q");
  EXPECT_FALSE(array->max_results);
  EXPECT_TRUE(array->sources.empty());

  // The two forms can be mixed: "exa" is an object inside an object, while "brave" is the array
  // [enabled, apiKey], so [false,null] means disabled and without a key.
  auto full = read(
      R"({"query":" x ","maxResults":7,"searchContextSize":"odd","sources":{"exa":{"enabled":true,"apiKey":"k"},"brave":[false,null]}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->max_results, 7u);
  EXPECT_EQ(full->search_context_size, "odd");  // used unchanged, without a check
  EXPECT_TRUE(full->sources.at("exa").enabled);
  EXPECT_EQ(full->sources.at("exa").api_key, "k");
  EXPECT_FALSE(full->sources.at("brave").enabled);
  EXPECT_FALSE(full->sources.at("brave").api_key);
}

TEST(TestWebSearchRequestReader, RejectsMalformedRequestsNamingTheProblem) {
  struct Case {
    std::string body;
    std::string part;  // a piece of the reader's message
  };
  // The array form needs exactly four elements, so three and five both fail. The maximum is an
  // unsigned integer, so -1 and 2.5 fail too. A bare string in place of a record yields a message
  // that names the expected struct.
  const std::vector<Case> cases = {
      {R"({"sources":{}})", "missing field `query`"},
      {R"({"query":"q"})", "missing field `sources`"},
      {R"({"query":"q","sources":{"exa":{"apiKey":"k"}}})", "missing field `enabled`"},
      {R"({"query":"q","maxResults":-1,"sources":{}})", "invalid"},
      {R"({"query":"q","maxResults":2.5,"sources":{}})", "invalid"},
      {R"({"query":1,"sources":{}})", "invalid type"},
      {R"({"query":"q","sources":[]})", "invalid"},
      {R"({"query":"q","searchContextSize":3,"sources":{}})", "invalid type"},
      {R"(["q",null,null])", "invalid length 3"},
      {R"(["q",null,null,{},1])", "invalid length"},
      {R"("q")", "struct TestWebSearchRequest"},
      {R"({"query":"q","sources":{"exa":"on"}})", "struct TestSearchSource"},
  };
  for (const auto& c : cases) {
    auto got = read(c.body);
    // ASSERT leaves the test when a body is wrongly accepted, because the next line calls error(),
    // which is only valid on a failed result.
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_NE(got.error().find(c.part), std::string::npos) << c.body << " -> " << got.error();
  }
}

// "exa" has every field set and "tavily" only a key, and both are enabled. A case that leaves
// "tavily" out therefore shows that a saved source does not survive unless the request names it.
config::SearchToolSettings saved_settings() {
  config::SearchToolSettings saved;
  saved.max_results = 5;
  saved.search_context_size = "low";
  saved.stdio_path = "/opt/tool.js";
  saved.sources["exa"] = {"saved-exa", "EXA_KEY_VAR", "https://exa.example", true};
  saved.sources["tavily"] = {"saved-tavily", std::nullopt, std::nullopt, true};
  return saved;
}

TEST(TestSearchSettings, OverlaysTheRequestOnTheSavedSettings) {
  struct Case {
    std::string name;
    std::string request;
    std::optional<std::uint64_t> max_results;
    std::optional<std::string> context;
    std::map<std::string, config::SearchSourceSettings> sources;
  };
  // In the second case maxResults 0 is a given value and replaces the saved 5, and the key "
  // typed  " arrives trimmed as "typed". The saved environment variable name and base URL stay, as
  // the request gives neither. "Exa" does not match the saved "exa", so it starts without any
  // saved field.
  const std::vector<Case> cases = {
      {"saved values where the request gives none",
       R"({"query":"q","sources":{"exa":{"enabled":false}}})",
       5,
       "low",
       {{"exa", {"saved-exa", "EXA_KEY_VAR", "https://exa.example", false}}}},
      {"request values win",
       R"({"query":"q","maxResults":0,"searchContextSize":"high","sources":{"exa":{"enabled":true,"apiKey":"  typed  "}}})",
       0,
       "high",
       {{"exa", {"typed", "EXA_KEY_VAR", "https://exa.example", true}}}},
      {"a blank key keeps the saved one; an unsaved source has none",
       R"({"query":"q","sources":{"exa":{"enabled":true,"apiKey":"   "},"zeta":{"enabled":true,"apiKey":" "}}})",
       5,
       "low",
       {{"exa", {"saved-exa", "EXA_KEY_VAR", "https://exa.example", true}},
        {"zeta", {std::nullopt, std::nullopt, std::nullopt, true}}}},
      {"names are compared exactly",
       R"({"query":"q","sources":{"Exa":{"enabled":true}}})",
       5,
       "low",
       {{"Exa", {std::nullopt, std::nullopt, std::nullopt, true}}}},
      {"no sources named: none kept", R"({"query":"q","sources":{}})", 5, "low", {}},
  };
  for (const auto& c : cases) {
    auto request = read(c.request);
    ASSERT_TRUE(request.has_value()) << c.name;
    // The saved settings are built anew for each case, so no case can see what an earlier one
    // changed.
    const auto got = test_search_settings(saved_settings(), *request);
    EXPECT_EQ(got.max_results, c.max_results) << c.name;
    EXPECT_EQ(got.search_context_size, c.context) << c.name;
    EXPECT_EQ(got.stdio_path, std::filesystem::path("/opt/tool.js")) << c.name;
    // Comparing the whole map also catches a source that should have been dropped, such as
    // "tavily", and not just wrong fields.
    EXPECT_EQ(got.sources, c.sources) << c.name;
  }
  // Nothing saved and nothing asked for: no maximum and no context size.
  auto bare = read(R"({"query":"q","sources":{}})");
  const auto none = test_search_settings({}, *bare);
  EXPECT_FALSE(none.max_results);
  EXPECT_FALSE(none.search_context_size);
}

}  // namespace
}  // namespace qb::desktop::onboarding
