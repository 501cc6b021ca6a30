/*
 * Checks the JSON written for a Gemini upstream, compared as compact strings, so the order of
 * members counts as much as their values. One test sends a conversation with many kinds of items
 * through encode_request, and smaller ones single out when a call or result joins the entry before
 * it and where the images of a result go. The last test also calls tool_config, generation_config
 * and function_declaration directly, which keeps a failure there apart from the rest of the body.
 */
#include "qb-ai-api-bridge/gemini_generate_content/request.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using json::Json;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::FileBlock;
using neutral::HostedToolKind;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::TextBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using wire::testing::compact;
using wire::testing::j;

// Model and stream are written even when unset, as an empty string and false, and contents as an
// empty array. The other members are left out rather than written empty.
TEST(GeminiEncodeRequestTest, EmptyRequestHasOnlyTheRequiredMembers) {
  EXPECT_EQ(compact(request::encode_request(BridgeRequest{})),
            R"({"__qb_model":"","__qb_stream":false,"contents":[]})");
}

// Twelve items become eight entries: the reasoning item leaves none, the two calls share one and
// the three results share another.
TEST(GeminiEncodeRequestTest, FullConversation) {
  BridgeRequest req;
  req.model = "gemini-2.5-pro";
  req.stream = true;
  req.system = {TextBlock{"be brief"}};
  req.temperature = 0.2;
  req.top_p = 0.9;
  req.max_output_tokens = 512;
  // Set only to show that it leaves no trace in the body; the end of the test compares with a
  // request that lacks it.
  req.reasoning =
      ReasoningSettings{.budget_tokens = 1024, .effort = {}, .extensions = {}, .enabled = true};
  // The first schema loses its additionalProperties. The second tool has neither description nor
  // schema: it gets no description member, but an empty object schema.
  req.tools = {
      BridgeTool{
          "read",
          "Reads a file",
          j(R"({"type":"object","properties":{"p":{"type":"string"}},"additionalProperties":false})"),
          {},
          true},
      BridgeTool{"now", {}, {}, {}, {}}};
  req.tool_choice = ToolChoice::function("read");
  // Results come in another order than their calls, c2 before c1, so names must be found by id and
  // not by position. The result for c9 stands before its call: only earlier calls are known at
  // that point, so its response has no name. The tool message without content still gives a
  // "function" entry with empty parts.
  req.messages = {
      MessageItem{Role::System, {TextBlock{"mid-conversation rule"}}, {}, {}},
      MessageItem{Role::User, {TextBlock{"look"}, ImageBlock{"image/png", {}, "AA", {}}}, "m1", {}},
      ReasoningItem{"r1", "thinking", "enc", {}},
      ToolCallItem{"c1", "read", j(R"({"p":"a"})"), {{"thoughtSignature", "sig-1"}}},
      ToolCallItem{"c2", "read", j(R"({"p":"b"})"), {}},
      ToolResultItem{"c2", {TextBlock{"B"}}, {}, true},
      ToolResultItem{"c1", {TextBlock{"A1"}, TextBlock{"A2"}}, {}, false},
      ToolResultItem{"c9", {TextBlock{"late"}}, {}, false},
      ToolCallItem{"c9", "late", Json::object(), {}},
      MessageItem{Role::Tool, {}, {}, {}},
      MessageItem{Role::Assistant, {TextBlock{"done"}}, {}, {}},
      RawItem{j(R"({"role":"user","parts":[{"executableCode":{}}]})")},
  };
  // The system message within the conversation is written with the role "user", and it is not
  // merged with the user message after it. The texts "A1" and "A2" of one result are joined by a
  // line break. Call c1 keeps its own signature, while c2 and c9 have none and are written with a
  // fixed one.
  EXPECT_EQ(
      compact(request::encode_request(req)),
      R"({"__qb_model":"gemini-2.5-pro","__qb_stream":true,)"
      R"("systemInstruction":{"parts":[{"text":"be brief"}]},"contents":[)"
      R"({"role":"user","parts":[{"text":"mid-conversation rule"}]},)"
      R"({"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"AA"}}]},)"
      // The calls of one turn share one model entry, their results one user entry.
      R"({"role":"model","parts":[{"functionCall":{"id":"c1","name":"read","args":{"p":"a"}},"thoughtSignature":"sig-1"},)"
      R"({"functionCall":{"id":"c2","name":"read","args":{"p":"b"}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"c2","name":"read","response":{"content":"B","is_error":true}}},)"
      R"({"functionResponse":{"id":"c1","name":"read","response":{"content":"A1\nA2","is_error":false}}},)"
      R"({"functionResponse":{"id":"c9","response":{"content":"late","is_error":false}}}]},)"
      R"({"role":"model","parts":[{"functionCall":{"id":"c9","name":"late","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
      R"({"role":"function","parts":[]},)"
      R"({"role":"model","parts":[{"text":"done"}]},)"
      R"({"role":"user","parts":[{"executableCode":{}}]}],)"
      R"("tools":[{"functionDeclarations":[)"
      R"({"name":"read","description":"Reads a file","parameters":{"type":"object","properties":{"p":{"type":"string"}}}},)"
      R"({"name":"now","parameters":{"type":"object","properties":{}}}]}],)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["read"]}},)"
      R"("generationConfig":{"temperature":0.2,"topP":0.9,"maxOutputTokens":512}})");

  // The thinking budget has no Gemini form here: the body is the same without it.
  BridgeRequest without = req;
  // Encoding from a const reference copies, so the request is still whole and can be encoded again
  // for the comparison.
  without.reasoning.reset();
  EXPECT_EQ(compact(request::encode_request(without)), compact(request::encode_request(req)));
}

// Gemini refuses a call turn that follows another model turn: an assistant's text and its calls
// form one model entry, the results that follow one user entry; a user message or a raw entry
// in between starts a new one.
TEST(GeminiEncodeRequestTest, ATurnsCallsAndResultsShareAnEntry) {
  BridgeRequest req;
  // The two results are both written as "user" entries but do not share one, because the user
  // message between them starts a new entry. The second still gets the name "f", since calls are
  // remembered for the whole conversation. The raw entry has the role "model", yet call "b" does
  // not join it: a raw item is passed on as it is and nothing is added to it.
  req.messages = {
      MessageItem{Role::User, {TextBlock{"q"}}, {}, {}},
      MessageItem{Role::Assistant, {TextBlock{"checking"}}, {}, {}},
      ToolCallItem{"a", "f", Json::object(), {}},
      ToolResultItem{"a", {TextBlock{"1"}}, {}, false},
      MessageItem{Role::User, {TextBlock{"more"}}, {}, {}},
      ToolResultItem{"a", {TextBlock{"2"}}, {}, false},
      RawItem{j(R"({"role":"model","parts":[]})")},
      ToolCallItem{"b", "g", Json::object(), {}},
  };
  Json contents = request::encode_request(req)["contents"];
  EXPECT_EQ(
      compact(contents),
      R"([{"role":"user","parts":[{"text":"q"}]},)"
      R"({"role":"model","parts":[{"text":"checking"},{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"a","name":"f","response":{"content":"1","is_error":false}}}]},)"
      R"({"role":"user","parts":[{"text":"more"}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"a","name":"f","response":{"content":"2","is_error":false}}}]},)"
      R"({"role":"model","parts":[]},)"
      R"({"role":"model","parts":[{"functionCall":{"id":"b","name":"g","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]}])");
}

// The text goes into the response itself, while the image and the file become parts after it, in
// their order. The reasoning block is in neither place and must not appear in the output.
TEST(GeminiEncodeRequestTest, ImagesOfToolResultsFollowTheResponse) {
  BridgeRequest req;
  req.messages = {
      ToolCallItem{"c", "shot", Json::object(), {}},
      ToolResultItem{"c",
                     {TextBlock{"see"}, ImageBlock{"image/png", {}, "AA", {}},
                      FileBlock{"application/pdf", "a.pdf", "https://x/a.pdf", {}, {}},
                      ReasoningBlock{"no", {}, {}}},
                     {},
                     false},
  };
  Json body = request::encode_request(req);
  // Entry 0 is the model entry with the call, so the result is entry 1. The file is written with
  // its type and address; its name "a.pdf" is not a member of its own.
  EXPECT_EQ(
      compact(body["contents"][1]),
      R"({"role":"user","parts":[{"functionResponse":{"id":"c","name":"shot","response":{"content":"see","is_error":false}}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"AA"}},)"
      R"({"fileData":{"mimeType":"application/pdf","fileUri":"https://x/a.pdf"}}]})");
}

// Required and a named function both give the mode "ANY", and only the list of allowed names tells
// them apart. A hosted tool has no mode of its own here and is written like the automatic choice.
TEST(GeminiEncodeRequestTest, ToolChoicesAndGenerationSettings) {
  struct Case {
    ToolChoice choice;
    std::string_view config;
  } cases[] = {
      {ToolChoice::automatic(), R"({"functionCallingConfig":{"mode":"AUTO"}})"},
      {ToolChoice::none(), R"({"functionCallingConfig":{"mode":"NONE"}})"},
      {ToolChoice::required(), R"({"functionCallingConfig":{"mode":"ANY"}})"},
      {ToolChoice::function("f"),
       R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}})"},
      {ToolChoice::hosted_tool(HostedToolKind::WebSearch),
       R"({"functionCallingConfig":{"mode":"AUTO"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(tools::tool_config(c.choice)), c.config);

  // With one setting given, the other two must be missing from the config rather than null.
  BridgeRequest req;
  req.temperature = 0.2;
  EXPECT_EQ(compact(mapping::generation_config(req)), R"({"temperature":0.2})");
  // The same config inside a whole body: no system blocks, tools or tool choice are set, so it
  // follows the contents directly.
  EXPECT_EQ(
      compact(request::encode_request(req)),
      R"({"__qb_model":"","__qb_stream":false,"contents":[],"generationConfig":{"temperature":0.2}})");

  // A schema with properties and no type gets its type after the properties.
  EXPECT_EQ(compact(tools::function_declaration(
                BridgeTool{"f", {}, j(R"({"properties":{"a":{"type":"INTEGER"}}})"), {}, {}})),
            R"({"name":"f","parameters":{"properties":{"a":{"type":"integer"}},"type":"object"}})");
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
