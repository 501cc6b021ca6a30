/*
 * Checks the DeepSeek chat and Anthropic rewrites, and the MiMo chat rewrite beside them, by
 * comparing compact JSON text. The chat tests share one conversation whose tool call c1 has no
 * result, so each run shows both the completed result and what happens to the reasoning of that
 * turn. The Anthropic tests cover when thinking is switched off and when a thinking block moves
 * ahead of tool calls. Member order is part of each comparison.
 */
#include "qb-ai-api-bridge/providers/deepseek.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/providers/mimo.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers {
namespace {

using json::Json;
using neutral::ApiType;
using wire::testing::compact;
using wire::testing::j;

// Written out again instead of using kReasoningPlaceholder, so a change of the wording in the
// header makes the replay case fail.
constexpr std::string_view kDeepSeekPlaceholder =
    "Previous DeepSeek reasoning content is unavailable from the local bridge.";
constexpr std::string_view kMimoPlaceholder =
    "Previous MiMo reasoning_content is unavailable from the local bridge.";

// A chat body with one tool-calling turn whose result is missing.
constexpr std::string_view kChatBody =
    R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"}]}]TAIL})";

// The tail lands between the end of the messages array and the closing brace, so it must be empty
// or start with a comma to keep the JSON valid. The 4 is the length of "TAIL" and has to change
// with that marker.
std::string chat_body(std::string_view tail) {
  std::string body(kChatBody);
  body.replace(body.find("TAIL"), 4, tail);
  return body;
}

// Reasoning is replayed when both flags are set and the client is not a chat client. The Anthropic
// history supplies "R1" for c1; the Responses case has no reasoning to offer and gets the
// placeholder. A forced tool choice disables thinking yet still leaves the replayed reasoning in
// place, since the two are decided separately.
TEST(DeepSeekChatRewriteTest, ThinkingSwitchAndReplay) {
  // The Anthropic client's history holds the reasoning that preceded call c1.
  const Json anthropic_client = j(R"({"messages":[{"role":"assistant","content":[
      {"type":"thinking","thinking":"R1"},{"type":"tool_use","id":"c1"}]}]})");
  const std::string filled_call =
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"}]REASONING},)"
      R"({"role":"tool","tool_call_id":"c1","content":"Tool output unavailable from the local bridge."})";
  // `ending`: what follows the messages array.
  auto expected = [&](std::string_view reasoning, std::string_view ending) {
    // Works on a copy, because the template with its marker is needed again for the next case.
    std::string call = filled_call;
    call.replace(call.find("REASONING"), 9, reasoning);
    return R"({"model":"m","messages":[{"role":"user","content":"q"},)" + call + "]" +
           std::string(ending);
  };
  const std::string replayed = R"(,"reasoning_content":"R1")";
  struct Case {
    // The braces in the table give thinking first, then replay_reasoning_content.
    deepseek::DeepSeekFlags flags;
    ApiType client_api;
    std::string_view tail;
    std::string expected;
  } cases[] = {
      {{true, true},
       ApiType::Anthropic,
       "",
       expected(replayed, R"(,"thinking":{"type":"enabled"}})")},
      {{true, true},
       ApiType::Anthropic,
       R"(,"tool_choice":"required")",
       expected(replayed, R"(,"tool_choice":"required","thinking":{"type":"disabled"}})")},
      {{true, true},
       ApiType::OpenAiResponses,
       R"(,"tool_choice":{"type":"function","name":"f"})",
       expected(
           R"(,"reasoning_content":")" + std::string(kDeepSeekPlaceholder) + "\"",
           R"(,"tool_choice":{"type":"function","name":"f"},"thinking":{"type":"disabled"}})")},
      // A chat client: results completed, no reasoning replayed.
      {{true, true},
       ApiType::OpenAiChat,
       R"(,"tool_choice":"auto")",
       expected("", R"(,"tool_choice":"auto","thinking":{"type":"enabled"}})")},
      {{false, true},
       ApiType::Anthropic,
       R"(,"thinking":{"type":"enabled"})",
       expected("", R"(,"thinking":{"type":"disabled"}})")},
      {{true, false}, ApiType::Gemini, "", expected("", R"(,"thinking":{"type":"enabled"}})")},
  };
  for (const auto& c : cases) {
    Json upstream = j(chat_body(c.tail));
    // For clients other than Anthropic the upstream body doubles as the client's request, which
    // therefore holds no reasoning.
    const Json& client = c.client_api == ApiType::Anthropic ? anthropic_client : upstream;
    // The reference may point at upstream, which the rewrite changes in place; the copy keeps the
    // client's side as it was before the call.
    const Json client_copy = client;
    deepseek::rewrite_chat_request(c.flags, c.client_api, client_copy, upstream);
    EXPECT_EQ(compact(upstream), c.expected) << c.tail;
  }
}

// The thinking block goes from the assistant turn but stays in the user turn, so the removal
// depends on the role. The empty flags leave thinking and replay off, hence the disabled type at
// the end.
TEST(DeepSeekChatRewriteTest, AnthropicClientLosesThinkingBlocks) {
  Json upstream =
      j(R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"},
      {"type":"text","text":"a"}]},{"role":"user","content":[{"type":"thinking"}]}]})");
  deepseek::rewrite_chat_request({}, ApiType::Anthropic, Json::object(), upstream);
  EXPECT_EQ(compact(upstream),
            R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"}]},)"
            R"({"role":"user","content":[{"type":"thinking"}]}],"thinking":{"type":"disabled"}})");
}

// Unlike DeepSeek, MiMo gives a chat client's calling turn the placeholder as well, and an
// incoming "disabled" is overwritten with "enabled".
TEST(MimoChatRewriteTest, AlwaysThinksAndGivesEveryCallingTurnReasoning) {
  Json upstream = j(chat_body(R"(,"thinking":{"type":"disabled"})"));
  // The same object serves as client request and as target, so the rewrite has to cope with
  // reading the body it is changing.
  mimo::rewrite_chat_request(ApiType::OpenAiChat, upstream, upstream);
  EXPECT_EQ(
      compact(upstream),
      R"({"model":"m","messages":[{"role":"user","content":"q"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"}],"reasoning_content":")" +
          std::string(kMimoPlaceholder) +
          R"("},{"role":"tool","tool_call_id":"c1","content":"Tool output unavailable from the local bridge."}],)"
          R"("thinking":{"type":"enabled"}})");

  // The client's Responses history gives the tool output and the reasoning.
  Json client =
      j(R"({"input":[{"type":"reasoning","content":[{"type":"reasoning_text","text":"why"}]},
      {"type":"function_call","call_id":"c1"},{"type":"function_call_output","call_id":"c1","output":"42"}]})");
  Json from_responses = j(chat_body(""));
  // The call id c1 links the two histories: the output "42" and the reasoning "why" are expected
  // where the first half of the test had the fallback texts.
  mimo::rewrite_chat_request(ApiType::OpenAiResponses, client, from_responses);
  EXPECT_EQ(
      compact(from_responses["messages"]),
      R"([{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"}],)"
      R"("reasoning_content":"why"},{"role":"tool","tool_call_id":"c1","content":"42"}])");

  // An array body must pass through unchanged, again with one object in both roles.
  Json not_object = j("[1]");
  mimo::rewrite_chat_request(ApiType::OpenAiChat, not_object, not_object);
  EXPECT_EQ(compact(not_object), "[1]");
}

// The Anthropic rewrite never writes "enabled": its result is either the body as it came or one
// with thinking disabled. So a request that asks for thinking keeps it when no tool is forced, and
// a forced tool with neither the flag nor a request for thinking gains no member.
TEST(DeepSeekAnthropicRewriteTest, ThinkingSwitch) {
  constexpr std::string_view kWebSearch =
      R"("tools":[{"type":"web_search_20250305","name":"web_search"}])";
  struct Case {
    deepseek::DeepSeekFlags flags;
    ApiType client_api;
    std::string body;
    std::string expected;
  } cases[] = {
      // Thinking off and not asked for: untouched.
      {{false, false},
       ApiType::OpenAiChat,
       R"({"tool_choice":{"type":"any"}})",
       R"({"tool_choice":{"type":"any"}})"},
      // Thinking off but the request asks for it: a forced tool disables it.
      {{false, false},
       ApiType::Anthropic,
       R"({"thinking":{"type":"adaptive"},"tool_choice":{"type":"tool","name":"f"}})",
       R"({"thinking":{"type":"disabled"},"tool_choice":{"type":"tool","name":"f"}})"},
      {{false, false},
       ApiType::Anthropic,
       R"({"thinking":{"type":"enabled"}})",
       R"({"thinking":{"type":"enabled"}})"},
      // Thinking on: an Anthropic client keeps thinking beside web search, others do not.
      {{true, false},
       ApiType::Anthropic,
       "{" + std::string(kWebSearch) + "}",
       "{" + std::string(kWebSearch) + "}"},
      {{true, false},
       ApiType::OpenAiResponses,
       "{" + std::string(kWebSearch) + "}",
       "{" + std::string(kWebSearch) + R"(,"thinking":{"type":"disabled"}})"},
      {{true, false},
       ApiType::OpenAiResponses,
       R"({"tools":[{"type":"custom","name":"f"}]})",
       R"({"tools":[{"type":"custom","name":"f"}]})"},
      {{true, false},
       ApiType::Gemini,
       R"({"tool_choice":{"type":"auto"},"tools":[]})",
       R"({"tool_choice":{"type":"auto"},"tools":[]})"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    deepseek::rewrite_anthropic_request(c.flags, c.client_api, body);
    EXPECT_EQ(compact(body), c.expected) << c.body;
  }
}

// Only the first filled thinking block moves, and only past tool_use blocks. In the third case the
// empty thinking block is not a tool_use, so it holds back the filled one behind it; in the
// fourth, "a" moves to the front while "b" keeps its place.
TEST(DeepSeekAnthropicRewriteTest, ThinkingBlockMovesBeforeLeadingToolUses) {
  struct Case {
    std::string_view content;
    std::string_view ordered;
  } cases[] = {
      {R"([{"type":"tool_use","id":"1"},{"type":"tool_use","id":"2"},{"type":"thinking","thinking":"t"},{"type":"text"}])",
       R"([{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"1"},{"type":"tool_use","id":"2"},{"type":"text"}])"},
      {R"([{"type":"text"},{"type":"thinking","thinking":"t"}])",
       R"([{"type":"text"},{"type":"thinking","thinking":"t"}])"},
      {R"([{"type":"tool_use"},{"type":"thinking","thinking":""},{"type":"thinking","thinking":"t"}])",
       R"([{"type":"tool_use"},{"type":"thinking","thinking":""},{"type":"thinking","thinking":"t"}])"},
      {R"([{"type":"tool_use"},{"type":"thinking","thinking":"a"},{"type":"thinking","thinking":"b"}])",
       R"([{"type":"thinking","thinking":"a"},{"type":"tool_use"},{"type":"thinking","thinking":"b"}])"},
  };
  for (const auto& c : cases) {
    // The same blocks are placed in an assistant turn and a user turn, so one call shows both the
    // move and its limit to assistant turns.
    Json body =
        j(std::string(R"({"messages":[{"role":"assistant","content":)") + std::string(c.content) +
          R"(},{"role":"user","content":)" + std::string(c.content) + "}]}");
    // With empty flags and no thinking member in the body, the call stops after the ordering step,
    // so nothing but the block order can differ.
    deepseek::rewrite_anthropic_request({}, ApiType::Anthropic, body);
    EXPECT_EQ(compact(body["messages"][0]["content"]), c.ordered);
    // The user turn must match the input exactly, even where the assistant turn was reordered.
    EXPECT_EQ(compact(body["messages"][1]["content"]), c.content);
  }
}

}  // namespace
}  // namespace qb::api_bridge::providers
