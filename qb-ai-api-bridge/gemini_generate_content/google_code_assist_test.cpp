#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/json/parse.h"

namespace qb::api_bridge::gemini_generate_content::google_code_assist {
namespace {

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

TEST(CodeAssistEnvelope, WrapsTheRequestWithItsSchemasCleaned) {
  struct Case {
    std::string body;
    std::optional<std::string> project;
    std::string envelope;  // without "user_prompt_id"
  } cases[] = {
      {R"({"model":"m","contents":[],"__qb_model":"x","generationConfig":{},"__qb_stream":true})",
       std::nullopt, R"({"model":"gemini-x","request":{"contents":[],"generationConfig":{}}})"},
      {"{}", "  ", R"({"model":"gemini-x","request":{}})"},
      {"{}", " p-1 ", R"({"model":"gemini-x","project":" p-1 ","request":{}})"},
      // Gemini refuses "$schema", "additionalProperties" and "const"; an array schema keeps its
      // "items", and the response schema is cut down like the parameters.
      {R"({"tools":[{"functionDeclarations":[{"name":"f","description":"d","parameters":)"
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("additionalProperties":false,"properties":{"k":{"const":"a","type":"string"},)"
       R"("l":{"type":"array","items":{"type":"string","title":"t"}}}},)"
       R"("response":{"type":"object","title":"r","additionalProperties":{}}}]}]})",
       "proj",
       R"({"model":"gemini-x","project":"proj","request":{"tools":[{"functionDeclarations":[)"
       R"({"name":"f","description":"d","parameters":{"type":"object","properties":)"
       R"({"k":{"type":"string"},"l":{"type":"array","items":{"type":"string"}}}},)"
       R"("response":{"type":"object"}}]}]}})"},
  };
  for (const auto& c : cases) {
    auto wrapped = wrap_request(json::parse(c.body).value(), "gemini-x", c.project, "id-1");
    ASSERT_TRUE(wrapped) << c.body;
    EXPECT_EQ(json::to_compact(wrapped->at("user_prompt_id")), R"("id-1")");
    wrapped->erase("user_prompt_id");
    EXPECT_EQ(json::to_compact(*wrapped), c.envelope) << c.body;
  }
  auto refused = wrap_request(json::parse("[{}]").value(), "m", "p", "id");
  EXPECT_EQ(refused.error(), "Gemini Code Assist request must be a JSON object");
  // The prompt id sits between the project and the request.
  auto ordered = wrap_request(json::Json::object(), "m", "p", "id");
  EXPECT_EQ(json::to_compact(*ordered),
            R"({"model":"m","project":"p","user_prompt_id":"id","request":{}})");
}

TEST(CodeAssistEnvelope, UnwrapsTheGeminiResponse) {
  struct Case {
    std::string in;
    bool code_assist;
    std::string out;  // the Gemini response, or the error
  } cases[] = {
      {R"({"response":{"candidates":[{"index":0}],"modelVersion":"v"},"traceId":"t"})", true,
       R"({"candidates":[{"index":0}],"modelVersion":"v","responseId":"t"})"},
      {R"({"traceId":"t","response":{"responseId":"own","candidates":[]}})", true,
       R"({"responseId":"own","candidates":[]})"},
      {R"({"traceId":"t"})", true, R"({"responseId":"t","candidates":[]})"},
      {R"({"traceId":7,"other":1})", true, R"({"candidates":[]})"},
      {R"({"response":{"usageMetadata":{}}})", true, R"({"usageMetadata":{},"candidates":[]})"},
      {R"({"candidates":[],"response":{"x":1}})", true, R"({"candidates":[],"response":{"x":1}})"},
      {R"([1,2])", false, R"([1,2])"},
      {R"({"response":{"x":1}})", false, R"({"response":{"x":1}})"},
      {R"([1,2])", true, "Google Code Assist response must be a JSON object"},
      {R"("text")", true, "Google Code Assist response must be a JSON object"},
      {R"({"response":[]})", true, "Google Code Assist response field must be a JSON object"},
      {R"({"response":null,"traceId":"t"})", true,
       "Google Code Assist response field must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto out = unwrap_response(json::parse(c.in).value(), c.code_assist);
    EXPECT_EQ(out ? json::to_compact(*out) : out.error(), c.out) << c.in;
  }
}

TEST(CodeAssistProject, FirstPresentSourceDecides) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::optional<std::string> credential;
    Env env;
    std::optional<std::string> project;
  } cases[] = {
      {"  ", {{"GOOGLE_CLOUD_PROJECT", "env"}}, std::nullopt},
      {" mine\t", {{"GOOGLE_CLOUD_PROJECT", "env"}}, "mine"},
      {std::nullopt,
       {{"GOOGLE_CLOUD_PROJECT", ""}, {"GOOGLE_CLOUD_PROJECT_ID", "id"}},
       std::nullopt},
      {std::nullopt, {{"GOOGLE_CLOUD_PROJECT_ID", " id "}}, "id"},
      {std::nullopt, {{"GOOGLE_CLOUD_PROJECT", "a"}, {"GOOGLE_CLOUD_PROJECT_ID", "b"}}, "a"},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(configured_project(c.credential, lookup), c.project)
        << c.credential.value_or("(none)");
  }
}

TEST(CodeAssistProject, AccountCheckBodyAndAnswer) {
  EXPECT_EQ(json::to_compact(account_check_body("p")),
            R"({"cloudaicompanionProject":"p","metadata":{"ideType":"IDE_UNSPECIFIED",)"
            R"("platform":"PLATFORM_UNSPECIFIED","pluginType":"GEMINI","duetProject":"p"}})");
  EXPECT_EQ(json::to_compact(account_check_body(std::nullopt)),
            R"({"cloudaicompanionProject":null,"metadata":{"ideType":"IDE_UNSPECIFIED",)"
            R"("platform":"PLATFORM_UNSPECIFIED","pluginType":"GEMINI","duetProject":null}})");
  struct Case {
    std::string answer;
    std::optional<std::string> configured;
    std::optional<std::string> project;
  } cases[] = {
      {R"({"cloudaicompanionProject":" found "})", "mine", "found"},
      {R"({"cloudaicompanionProject":"  "})", "mine", "mine"},
      {R"({"cloudaicompanionProject":{"id":"x"}})", "mine", "mine"},
      {R"({"currentTier":{}})", std::nullopt, std::nullopt},
      {R"([])", "mine", "mine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_from_account_check(json::parse(c.answer).value(), c.configured), c.project)
        << c.answer;
  }
}

TEST(CodeAssistHeaders, RenderedWithTheKeyAndCheckedForCredentials) {
  const HeaderMap headers{{"x-b", "Bearer $apiKey"}, {"X-A", "$apiKey/$apiKey"}, {"x-c", "$api"}};
  EXPECT_EQ(render_custom_headers(headers, "k"),
            (HeaderMap{{"X-A", "k/k"}, {"x-b", "Bearer k"}, {"x-c", "$api"}}));
  EXPECT_EQ(render_custom_headers(headers, std::nullopt),
            (HeaderMap{{"X-A", "/"}, {"x-b", "Bearer "}, {"x-c", "$api"}}));

  struct Case {
    HeaderMap headers;
    bool credentials;
  } cases[] = {
      {{{" AUTHORIZATION\t", "x"}}, true},
      {{{"x-other", "1"}, {"X-Goog-Api-Key", ""}}, true},
      {{{"x-api-key", "1"}}, true},
      {{{"x-api-key-2", "1"}, {"authorizations", "1"}, {"x-goog-api", "1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_auth_header(c.headers), c.credentials)
        << (c.headers.empty() ? "(empty)" : c.headers.begin()->first);
  }
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
