/*
 * Checks the conversion of Anthropic tools to and from the neutral records, the input-schema
 * clean-up and the reading of tool choices. JSON literals are parsed with j, passed to the request
 * functions, and the results compared as compact text or as neutral values. Because that text is
 * compared as a string, the order of the members is part of what is expected. The tests share no
 * state and can run in any order.
 */
#include "qb-ai-api-bridge/anthropic_messages/request_tools.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::HostedTool;
using neutral::HostedToolKind;
using neutral::ToolChoice;
using wire::testing::compact;
using wire::testing::j;

TEST(AnthropicToolsTest, ReadsCustomAndWebSearchTools) {
  // Carries both "input_schema" and "parameters" so that the result shows which one is read:
  // {"type":"object"} comes back and {"x":1} is ignored.
  auto custom = anthropic_messages::request::function_tool_from_json(
      j(R"({"name":"f","input_schema":{"type":"object"},"parameters":{"x":1}})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(compact(*custom->parameters), R"({"type":"object"})");
  // The tool itself is still read, with its parameters left unset: "parameters" does not stand in
  // for a missing "input_schema".
  EXPECT_FALSE(
      anthropic_messages::request::function_tool_from_json(j(R"({"name":"f","parameters":{}})"))
          ->parameters);
  // hosted_tool_from_json accepts this same type below, so a web search is not taken for a custom
  // tool as well.
  EXPECT_FALSE(anthropic_messages::request::function_tool_from_json(
      j(R"({"type":"web_search_20250305","name":"web_search"})")));

  auto search = anthropic_messages::request::hosted_tool_from_json(
      j(R"({"type":"web_search_20250305","name":"web_search","max_uses":5})"));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->kind, HostedToolKind::WebSearch);
  EXPECT_EQ(search->origin, ApiType::Anthropic);
  // The type and name are not repeated in the config, which keeps just the options.
  EXPECT_EQ(compact(search->config), R"({"max_uses":5})");
  // The type must match with its date suffix; a bare "web_search" is not enough.
  EXPECT_FALSE(
      anthropic_messages::request::hosted_tool_from_json(j(R"({"type":"web_search","name":"w"})")));
}

TEST(AnthropicToolsTest, WritesToolsForAnthropic) {
  // The last two fields, here {} and true, leave no trace in the written tool.
  EXPECT_EQ(compact(anthropic_messages::request::function_tool_to_json(
                {"f", "d", std::nullopt, {}, true})),
            R"({"name":"f","description":"d","input_schema":{"type":"object","properties":{}}})");
  // A string is no schema, so the default one replaces it, and an unset description is left out
  // instead of being written as null.
  EXPECT_EQ(
      compact(anthropic_messages::request::function_tool_to_json({"f", {}, Json("s"), {}, {}})),
      R"({"name":"f","input_schema":{"type":"object","properties":{}}})");

  // Leaves kind at its default, which the cases below need to be web search. The
  // "web_search_preview" type must not show up in the output.
  auto hosted = [](std::string_view options, std::optional<std::string> name = std::nullopt) {
    HostedTool tool;
    tool.tool_type = "web_search_preview";
    tool.name = std::move(name);
    tool.config = j(options);
    return tool;
  };
  EXPECT_EQ(compact(*anthropic_messages::request::hosted_tool_to_json(hosted("null"))),
            R"({"type":"web_search_20250305","name":"web_search"})");
  // The domain lists change names: include_domains becomes allowed_domains and exclude_domains
  // becomes blocked_domains. search_context_size is dropped, and the options come out in a fixed
  // order, not that of the input.
  EXPECT_EQ(
      compact(*anthropic_messages::request::hosted_tool_to_json(hosted(
          R"({"user_location":{"c":"x"},"exclude_domains":["b"],"include_domains":["a"],"max_uses":2,"search_context_size":"low"})",
          "s"))),
      R"({"type":"web_search_20250305","name":"s","max_uses":2,"allowed_domains":["a"],"blocked_domains":["b"],"user_location":{"c":"x"}})");
  // With both spellings present allowed_domains wins; the lists are not merged, so "i" is lost.
  EXPECT_EQ(compact(*anthropic_messages::request::hosted_tool_to_json(
                hosted(R"({"include_domains":["i"],"allowed_domains":["a"]})"))),
            R"({"type":"web_search_20250305","name":"web_search","allowed_domains":["a"]})");
  // Same null config as in the first case, so the kind alone accounts for the empty result.
  HostedTool files = hosted("null");
  files.kind = HostedToolKind::FileSearch;
  EXPECT_EQ(anthropic_messages::request::hosted_tool_to_json(files), std::nullopt);
}

TEST(AnthropicToolsTest, NormalizesInputSchemas) {
  // Position decides what a bad value becomes: "s" at the top gives the default schema, while "x"
  // under "properties" gives true. A nested false is a valid schema and stays, but "oneOf":{} is
  // dropped because that keyword needs an array.
  struct Case {
    std::string_view schema;
    std::string_view cleaned;
  } cases[] = {
      {R"("s")", R"({"type":"object","properties":{}})"},
      {"true", R"({"type":"object","properties":{}})"},
      {"{}", "{}"},
      {R"({"type":"object"})", R"({"type":"object"})"},
      {R"({"type":"object","properties":[1]})", R"({"type":"object"})"},
      {R"({"items":[1],"not":false})", R"({"items":true,"not":false})"},
      {R"({"anyOf":[{"properties":{"b":"x","a":{"items":5}}},3],"oneOf":{}})",
       R"({"anyOf":[{"properties":{"b":true,"a":{"items":true}}},true]})"},
      {R"({"$defs":{"n":{"additionalProperties":null}},"enum":[1,"a"],"required":["a"]})",
       R"({"$defs":{"n":{"additionalProperties":true}},"enum":[1,"a"],"required":["a"]})"},
      // Nothing to clean, however deep: the schema comes back as it was.
      {R"({"properties":{"a":{"items":{"type":"string"},"allOf":[{"not":true}]}},"additionalProperties":false})",
       R"({"properties":{"a":{"items":{"type":"string"},"allOf":[{"not":true}]}},"additionalProperties":false})"},
      // One bad sub-schema deep inside an otherwise clean one.
      {R"({"properties":{"a":{"items":{"anyOf":[{"not":7}]}},"b":{"type":"string"}}})",
       R"({"properties":{"a":{"items":{"anyOf":[{"not":true}]}},"b":{"type":"string"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(anthropic_messages::request::normalize_input_schema(j(c.schema), true)),
              c.cleaned)
        << c.schema;
  }
  // An empty object at the root is replaced when the tool is written.
  EXPECT_EQ(compact(anthropic_messages::request::function_tool_to_json({"f", {}, j("{}"), {}, {}})),
            R"({"name":"f","input_schema":{"type":"object","properties":{}}})");
}

TEST(ToolChoiceTest, AnthropicAndOpenAiChoices) {
  HostedTool search;
  search.name = "web_search";
  std::vector<HostedTool> hosted{search};
  // Both readers get the same choice, and nullopt means that the reader does not recognise it. For
  // the OpenAI side a name inside "function" beats the outer one, giving "g" over "h"; "h" is used
  // when "function" has no name.
  struct Case {
    std::string_view choice;
    std::optional<ToolChoice> anthropic;
    std::optional<ToolChoice> openai;
  } cases[] = {
      {R"("auto")", ToolChoice::automatic(), ToolChoice::automatic()},
      {R"("none")", ToolChoice::none(), ToolChoice::none()},
      {R"("any")", ToolChoice::required(), std::nullopt},
      {R"("required")", ToolChoice::required(), ToolChoice::required()},
      {R"("other")", std::nullopt, std::nullopt},
      {R"({"type":"any"})", ToolChoice::required(), std::nullopt},
      {R"({"type":"required"})", std::nullopt, std::nullopt},
      {R"({"type":"tool","name":"web_search"})", ToolChoice::hosted_tool(HostedToolKind::WebSearch),
       ToolChoice::function("web_search")},
      {R"({"type":"tool","name":"calc"})", ToolChoice::function("calc"),
       ToolChoice::function("calc")},
      {R"({"type":"tool"})", std::nullopt, std::nullopt},
      {R"({"type":"function","function":{"name":"g"},"name":"h"})", std::nullopt,
       ToolChoice::function("g")},
      {R"({"type":"function","function":{"x":1},"name":"h"})", std::nullopt,
       ToolChoice::function("h")},
      {R"({"function":{"name":5}})", std::nullopt, std::nullopt},
      {"3", std::nullopt, std::nullopt},
  };
  // The Anthropic reader tries the hosted tools first, as its request decoder does.
  auto anthropic = [&](const Json* choice) {
    // decode_tool_choice sees the choice alone and cannot know which names are hosted, so asking
    // it first would lose the hosted result for "web_search". "calc" matches no hosted tool and
    // falls through to it.
    auto chosen = anthropic_messages::request::hosted_tool_choice(choice, hosted);
    return chosen ? chosen : anthropic_messages::request::decode_tool_choice(choice);
  };
  for (const auto& c : cases) {
    Json choice = j(c.choice);
    EXPECT_EQ(anthropic(&choice), c.anthropic) << c.choice;
    EXPECT_EQ(neutral::tools::convert_tool_choice(&choice), c.openai) << c.choice;
  }
  // A null pointer means that the request had no "tool_choice", unlike the row with 3, where one
  // is present but unreadable.
  EXPECT_EQ(anthropic(nullptr), std::nullopt);
  EXPECT_EQ(neutral::tools::convert_tool_choice(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
