/*
 * Pins the exact JSON text the request encoder produces, including key order and which keys are
 * absent. Two helpers, body_of and item_of, turn a request or a single message into compact text,
 * and most tests compare that text with a literal. The tables cover efforts, system texts, tool
 * choices and item kinds one at a time; the last two tests check how items combine in "input" and
 * what a client body looks like after being decoded and encoded again.
 */
#include "qb-ai-api-bridge/openai_responses/request_encode.h"

#include <gtest/gtest.h>

#include <limits>

#include "qb-ai-api-bridge/neutral/test_support.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses {
namespace {

using json::Json;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::HostedTool;
using neutral::HostedToolKind;
using neutral::ImageBlock;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultBlock;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using neutral::testing::message;
using wire::testing::compact;
using wire::testing::j;
namespace encode = openai_responses::request;

// The expectation is not fatal, so a failed encode returns an empty string. The caller's
// comparison then fails too, and the error is never dereferenced as a value.
std::string body_of(const BridgeRequest& request) {
  auto body = encode::encode_request(request);
  EXPECT_TRUE(body);
  return body ? compact(*body) : std::string();
}

// The outer level is the error and the inner one the optional item. Both end as "(left out)", but
// a real error also trips the expectation, so the two can be told apart in the test output.
std::string item_of(const BridgeMessage& message) {
  auto item = encode::encode_input_item(message);
  EXPECT_TRUE(item);
  if (!item || !*item) return "(left out)";
  return compact(**item);
}

// The token budget and the enabled flag are set on purpose: the expected body holds only the
// effort, which shows that neither of them is written.
ReasoningSettings effort(std::string text) {
  ReasoningSettings settings;
  settings.effort = std::move(text);
  settings.budget_tokens = 100;
  settings.enabled = true;
  return settings;
}

// Covers three requests: one with only a model, one with all ten keys, and one with numbers that
// JSON can't hold. Comparing whole strings makes a changed key order fail as well as a changed
// value.
TEST(ResponsesEncodeRequestTest, TopLevelKeysInOrder) {
  BridgeRequest bare;
  bare.model = "gpt-5";
  EXPECT_EQ(body_of(bare), R"({"model":"gpt-5"})");

  BridgeRequest full;
  full.model = "gpt-5";
  full.stream = true;
  full.temperature = 0.25;
  // Stored as a floating-point number, so the expected text is 1.0 and not 1.
  full.top_p = 1;
  full.max_output_tokens = 512;
  full.reasoning = effort("xhigh");
  full.system = {TextBlock{"Be brief."}};
  // The first tool has every field, and its extra "x" must not show up in the output. The second
  // has no description and no strict flag, so both keys are absent, and its empty schema {} comes
  // out as an object schema with empty properties.
  full.tools = {
      BridgeTool{
          "lookup", "Finds things", j(R"({"type":"object","properties":{}})"), {{"x", 1}}, true},
      BridgeTool{"noop", std::nullopt, j("{}"), {}, std::nullopt}};
  full.tool_choice = ToolChoice::function("lookup");
  full.messages = {message(Role::User, {TextBlock{"hi"}})};
  // What the encoder never writes.
  full.extensions = {{"store", true}};
  full.raw_body = j(R"({"metadata":{}})");
  full.hosted_tools = {HostedTool{}};
  EXPECT_EQ(
      body_of(full),
      R"({"model":"gpt-5","stream":true,"temperature":0.25,"top_p":1.0,"max_output_tokens":512,)"
      R"("reasoning":{"effort":"xhigh"},"instructions":"Be brief.",)"
      R"("tools":[{"type":"function","name":"lookup","description":"Finds things",)"
      R"("parameters":{"type":"object","properties":{}},"strict":true},)"
      R"({"type":"function","name":"noop","parameters":{"type":"object","properties":{}}}],)"
      R"("tool_choice":{"type":"function","name":"lookup"},)"
      R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})");

  // No model is set either, so the body holds just the two null values; a non-finite number does
  // not make encoding fail.
  BridgeRequest odd;
  odd.temperature = std::numeric_limits<double>::quiet_NaN();
  odd.top_p = std::numeric_limits<double>::infinity();
  EXPECT_EQ(body_of(odd), R"({"temperature":null,"top_p":null})");
}

// The match is exact: "High" and " high" differ from a known effort by case or a space and write
// nothing. "none" is itself a known effort and is written, unlike an absent one.
TEST(ResponsesEncodeRequestTest, OnlyAKnownEffortIsWritten) {
  struct Case {
    std::optional<std::string> effort;
    std::string_view body;
  } cases[] = {
      {"none", R"({"reasoning":{"effort":"none"}})"},
      {"minimal", R"({"reasoning":{"effort":"minimal"}})"},
      {"medium", R"({"reasoning":{"effort":"medium"}})"},
      {"High", "{}"},
      {" high", "{}"},
      {"", "{}"},
      {std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    BridgeRequest request;
    // The settings are present in every case, so "{}" comes from the effort alone and not from a
    // request without reasoning.
    request.reasoning = ReasoningSettings{};
    request.reasoning->effort = c.effort;
    EXPECT_EQ(body_of(request), c.body) << c.effort.value_or("(none)");
  }
}

// Each case is checked twice, by calling the function directly and through a full body, where no
// text must mean no "instructions" key. The ideographic space U+3000 counts as blank. In the last
// case the unknown block holding a string counts as text, while the unknown object and the image
// are skipped without leaving a separator.
TEST(ResponsesEncodeRequestTest, InstructionsFromTheSystemTexts) {
  struct Case {
    std::vector<ContentBlock> system;
    std::optional<std::string> text;
  } cases[] = {
      {{TextBlock{"A"}, TextBlock{"   "}, TextBlock{" B "}}, "A\n\n B "},
      {{TextBlock{"\u3000\n"}}, std::nullopt},
      {{}, std::nullopt},
      {{UnknownBlock{Json("raw")}, UnknownBlock{j("{}")}, ImageBlock{}, TextBlock{"t"}},
       "raw\n\nt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode::instructions_text(c.system), c.text);
    BridgeRequest request;
    request.system = c.system;
    // The nested braces build an object, because the list's only element is a pair that starts
    // with a string.
    EXPECT_EQ(body_of(request), c.text ? compact(Json{{"instructions", *c.text}}) : "{}");
  }
}

// The Responses form of a named function is flat, with the name beside the type. Both hosted
// choices fall back to "auto", whichever tool they ask for.
TEST(ResponsesEncodeRequestTest, ToolChoices) {
  struct Case {
    ToolChoice choice;
    std::string_view json;
  } cases[] = {
      {ToolChoice::automatic(), R"("auto")"},
      {ToolChoice::none(), R"("none")"},
      {ToolChoice::required(), R"("required")"},
      {ToolChoice::function("f"), R"({"type":"function","name":"f"})"},
      {ToolChoice::hosted_tool(HostedToolKind::WebSearch), R"("auto")"},
      {ToolChoice::hosted_tool(HostedToolKind::CodeInterpreter), R"("auto")"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(encode::encode_tool_choice(c.choice)), c.json);
}

TEST(ResponsesEncodeRequestTest, InputItemsByKind) {
  // Its last field is true where the other results have false, yet the expected item has no key
  // for it.
  ToolResultItem one_text{"c1", {TextBlock{"ok"}}, {}, true};
  ToolResultItem two_texts{"c2", {TextBlock{"a"}, TextBlock{"b"}}, {}, false};
  ToolResultItem empty{"c3", {}, {}, false};
  ImageBlock image;
  image.url = "https://x/y.png";
  ToolResultItem with_image{"c4", {TextBlock{"see"}, image}, {}, false};
  // The first block already holds a finished input part and is written as it stands. The bare 7 is
  // not a part, so it is wrapped as {"type":"unknown","raw":7}.
  ToolResultItem read_back{
      "c5",
      {UnknownBlock{j(R"({"type":"input_text","text":"t"})")}, UnknownBlock{Json(7)}},
      {},
      false};
  // These three items separate the cases of the reasoning writer: all fields, an id alone, and a
  // text without an id. Only the last is left out, so it is the id that decides and not the text.
  ReasoningItem with_id;
  with_id.id = "rs_1";
  with_id.text = "thought";
  with_id.encrypted = "blob";
  ReasoningItem id_only;
  id_only.id = "rs_2";
  ReasoningItem without_id;
  without_id.text = "thought";
  // A reasoning block inside a message, as opposed to the reasoning items above. It is dropped
  // even though it carries encrypted data.
  ReasoningBlock thinking;
  thinking.text = "hmm";
  thinking.encrypted = "sig";
  // A message with no content and a message with nothing but thinking look alike but differ: the
  // first is written without "content", the second is left out. Tool calls and tool results placed
  // inside a message become "unknown" parts, while the same things as items of their own get their
  // proper item types.
  struct Case {
    BridgeMessage message;
    std::string_view item;
  } cases[] = {
      {message(Role::User, {TextBlock{"x"}}, "m1"),
       R"({"type":"message","role":"user","id":"m1","content":[{"type":"input_text","text":"x"}]})"},
      {message(Role::Assistant, {TextBlock{"x"}}),
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]})"},
      {message(Role::Developer, {}), R"({"type":"message","role":"developer"})"},
      {message(Role::System, {image}),
       R"({"type":"message","role":"system","content":[{"type":"input_image","image_url":"https://x/y.png"}]})"},
      // Thinking of another API kind is left out; a message of nothing else goes with it.
      {message(Role::Assistant, {thinking, TextBlock{"answer"}}),
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"answer"}]})"},
      {message(Role::Assistant, {thinking}), "(left out)"},
      {message(Role::Tool, {ToolCallBlock{"c", "f", j(R"({"a":1})"), {}}}),
       R"({"type":"message","role":"tool","content":[{"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":{"a":1}}}]})"},
      {message(Role::Assistant, {ToolResultBlock{"c", {}, {}, false}}),
       R"({"type":"message","role":"assistant","content":[{"type":"unknown","raw":{"type":"tool_result","toolCallId":"c"}}]})"},
      {ToolCallItem{"c", "f", j(R"({"q":1,"a":[true]})"), {{"x", 1}}},
       R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"q\":1,\"a\":[true]}"})"},
      {ToolCallItem{"c", "f", Json("{}"), {}},
       R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})"},
      {ToolCallItem{"c", "f", nullptr, {}},
       R"({"type":"function_call","call_id":"c","name":"f","arguments":""})"},
      {one_text, R"({"type":"function_call_output","call_id":"c1","output":"ok"})"},
      {two_texts,
       R"({"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]})"},
      {empty, R"({"type":"function_call_output","call_id":"c3","output":[]})"},
      {with_image,
       R"({"type":"function_call_output","call_id":"c4","output":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"https://x/y.png"}]})"},
      {read_back,
       R"({"type":"function_call_output","call_id":"c5","output":[{"type":"input_text","text":"t"},{"type":"unknown","raw":7}]})"},
      {with_id,
       R"({"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"thought"}],"encrypted_content":"blob"})"},
      {id_only, R"({"type":"reasoning","id":"rs_2","summary":[]})"},
      {without_id, "(left out)"},
      {RawItem{j(R"({"type":"item_reference","id":"x"})")},
       R"({"type":"item_reference","id":"x"})"},
      {RawItem{Json(3)}, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_of(c.message), c.item);
}

// The item without an id stands on both sides of the message, so the test would catch a null left
// in its place as well as a loop that stops early.
TEST(ResponsesEncodeRequestTest, LeftOutItemsKeepTheRestInOrder) {
  ReasoningItem foreign;
  foreign.text = "t";
  BridgeRequest request;
  request.messages = {foreign, message(Role::User, {TextBlock{"q"}}), foreign};
  EXPECT_EQ(
      body_of(request),
      R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]}]})");
  // With nothing left to send, the key stays with an empty array, because the request did have
  // messages.
  request.messages = {foreign};
  EXPECT_EQ(body_of(request), R"({"input":[]})");
}

// The trip is not an identity, and the expected text records what changes. "stream":false and
// "store" vanish, the message gains its "type", and the two reasoning texts "a" and "b" join into
// "ab". The call's "id" fc_1 returns as "call_id", its blank arguments become an empty string, and
// the string "loose" is wrapped as an unknown part.
TEST(ResponsesEncodeRequestTest, AClientBodyDecodedAndEncodedAgain) {
  auto request = openai_responses::request::decode_request(j(R"({
      "model": "m", "stream": false, "store": true, "instructions": "sys",
      "input": [
        {"role": "user", "content": [{"type": "input_text", "text": "hi"},
          {"type": "input_image", "image_url": "https://i/p.png", "detail": "low"}]},
        {"type": "reasoning", "id": "rs_9", "summary": [],
         "content": [{"type": "reasoning_text", "text": "a"}, {"type": "output_text", "text": "b"}],
         "encrypted_content": "enc"},
        {"type": "reasoning", "id": "rs_10", "summary": []},
        {"type": "function_call", "id": "fc_1", "name": "f", "arguments": " "},
        {"type": "function_call_output", "call_id": "fc_1", "output": "done"},
        {"type": "function_call_output", "call_id": "fc_1",
         "output": [{"type": "input_text", "text": "x"}, "loose"]},
        {"type": "item_reference", "id": "ref"}
      ]})"));
  // Fatal, because the request is dereferenced below.
  ASSERT_TRUE(request);
  // The unknown item comes back as the decoder wrote it, its named keys first.
  EXPECT_EQ(
      body_of(*request),
      R"({"model":"m","instructions":"sys","input":[)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},)"
      R"({"type":"input_image","detail":"low","image_url":"https://i/p.png"}]},)"
      R"({"type":"reasoning","id":"rs_9","summary":[],"content":[{"type":"reasoning_text","text":"ab"}],"encrypted_content":"enc"},)"
      R"({"type":"reasoning","id":"rs_10","summary":[]},)"
      R"({"type":"function_call","call_id":"fc_1","name":"f","arguments":""},)"
      R"({"type":"function_call_output","call_id":"fc_1","output":"done"},)"
      R"({"type":"function_call_output","call_id":"fc_1","output":[{"type":"input_text","text":"x"},{"type":"unknown","raw":"loose"}]},)"
      R"({"id":"ref","type":"item_reference"}]})");
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses
