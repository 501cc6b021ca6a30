/*
 * Checks the client bodies by building neutral events by hand or decoding an upstream's answer,
 * rendering them for a client kind, and comparing the result. Most whole bodies are compared as
 * compact JSON text, which pins the key order along with the values. Other tests look at a single
 * part of the body, or call summarize_completion and chat_tool_calls directly to see the step
 * before the body.
 */
#include "qb-ai-api-bridge/completion/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::completion {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;
using neutral::stream::push_block_events;

// Fixed so that "created" and "created_at" can be written out in the expected bodies.
constexpr std::int64_t kNow = 1766000000;

// Arguments may be a JSON object or a JSON string that holds the argument text; the tests use both
// forms. An empty id or name stands for one the upstream did not give.
ToolCallBlock call(std::string id, std::string name, Json arguments) {
  return ToolCallBlock{std::move(id), std::move(name), std::move(arguments), {}};
}

// An answer: its start, one message with the given blocks, a finish and the end.
Events answer(std::vector<ContentBlock> blocks, std::optional<FinishReason> reason = std::nullopt,
              std::optional<Usage> usage = std::nullopt,
              std::optional<std::string> id = std::nullopt,
              std::optional<std::string> model = std::nullopt,
              std::optional<std::string> message_id = std::nullopt) {
  Events events;
  events.emplace_back(ResponseStart{std::move(id), std::move(model), {}});
  events.emplace_back(MessageStart{Role::Assistant, message_id.value_or(""), {}});
  std::uint64_t index = 0;
  for (ContentBlock& block : blocks) push_block_events(events, index++, std::move(block));
  // Finish and Done carry the same usage and are the last two events, which is what the tests that
  // insert at end() - 2 count on.
  events.emplace_back(Finish{reason, usage, {}});
  events.emplace_back(Done{usage, {}});
  return events;
}

std::string body(ApiType kind, const Events& events,
                 std::optional<std::string> model_override = std::nullopt) {
  // The events are copied into the call, so one const list can be rendered for several kinds in a
  // row.
  return compact(render_client_body(kind, events, std::move(model_override), kNow));
}

// With no events at all, each default shows: the fixed ids, a null model, and usage that is null
// for chat and Responses but zeros for Anthropic. The text is an empty string, not null, as there
// are no calls or refusal to stand in for it.
TEST(CompletionBody, EmptyAnswerInEachKind) {
  const Events none;
  EXPECT_EQ(
      body(ApiType::OpenAiChat, none),
      R"({"id":"chatcmpl_bridge","object":"chat.completion","created":1766000000,"model":null,)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],)"
      R"("usage":null})");
  EXPECT_EQ(
      body(ApiType::Anthropic, none),
      R"({"id":"msg_bridge","type":"message","role":"assistant","model":null,)"
      R"("content":[{"type":"text","text":""}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_EQ(
      body(ApiType::OpenAiResponses, none),
      R"({"id":"resp_bridge","object":"response","created_at":1766000000,"status":"completed",)"
      R"("model":null,"output":[{"id":"msg_bridge","type":"message","status":"completed",)"
      R"("role":"assistant","content":[{"type":"output_text","text":"","annotations":[]}]}],)"
      R"("usage":null})");
}

// The Length reason tells the kinds apart: chat and Anthropic report the calls, while Responses
// reports the cut. The Responses call items also show how item ids are made: "call_1" becomes
// "fc_call_1", but "fc_2" already has the prefix and is kept.
TEST(CompletionBody, TextReasoningAndCallsInEachKind) {
  // The first call's arguments are an object and the second's a string, yet both must come out as
  // argument text for chat and as an object for Anthropic. The usage has no total, and chat and
  // Responses give null for it rather than a computed 32.
  const Events events =
      answer({ReasoningBlock{"Think.", std::nullopt, {}}, TextBlock{"Checking."},
              call("call_1", "get_weather", j(R"({"city":"Paris"})")),
              call("fc_2", "", Json("{\"zone\":\"UTC\"}"))},
             FinishReason::Length, Usage{20, 12, std::nullopt}, "up_1", "up-model", "msg_7");
  // Text stays beside the calls; a call without a name is "function"; the finish of a turn with
  // calls is the calls' whatever the upstream said.
  EXPECT_EQ(
      body(ApiType::OpenAiChat, events),
      R"({"id":"up_1","object":"chat.completion","created":1766000000,"model":"up-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Checking.","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"id":"fc_2","type":"function","function":{"name":"function","arguments":"{\"zone\":\"UTC\"}"}}],)"
      R"("reasoning_content":"Think."},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":20,"completion_tokens":12,"total_tokens":null}})");
  // The override replaces "up-model", and the id is the message's "msg_7", where chat takes the
  // response's "up_1".
  EXPECT_EQ(
      body(ApiType::Anthropic, events, "client-model"),
      R"({"id":"msg_7","type":"message","role":"assistant","model":"client-model","content":[)"
      R"({"type":"thinking","thinking":"Think."},{"type":"text","text":"Checking."},)"
      R"({"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}},)"
      R"({"type":"tool_use","id":"fc_2","name":"function","input":{"zone":"UTC"}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":12}})");
  // A length end leaves the answer incomplete, with its reason.
  EXPECT_EQ(body(ApiType::OpenAiResponses, events),
            R"({"id":"up_1","object":"response","created_at":1766000000,"status":"incomplete",)"
            R"("incomplete_details":{"reason":"max_output_tokens"},"model":"up-model","output":[)"
            R"({"id":"rs_bridge","type":"reasoning","status":"completed","summary":[],)"
            R"("content":[{"type":"reasoning_text","text":"Think."}]},)"
            R"({"id":"msg_7","type":"message","status":"completed","role":"assistant","content":[)"
            R"({"type":"output_text","text":"Checking.","annotations":[]}]},)"
            R"({"id":"fc_call_1","type":"function_call","status":"completed","call_id":"call_1",)"
            R"("name":"get_weather","arguments":"{\"city\":\"Paris\"}"},)"
            R"({"id":"fc_2","type":"function_call","status":"completed","call_id":"fc_2",)"
            R"("name":"function","arguments":"{\"zone\":\"UTC\"}"}],)"
            R"("usage":{"input_tokens":20,"output_tokens":12,"total_tokens":null}})");
}

// Covers the order of the blocks, their separate signatures, and the last input block, which has
// neither text nor signature and must leave no trace. The text "Done." moves behind all the
// thinking although it came second.
TEST(CompletionBody, AnthropicClientGetsEachThinkingBlockWithItsSignature) {
  // Two thinking blocks, each signed, around a redacted one that has only its signature: each
  // goes back as its own block, first, so that the client can send them back with the next turn.
  const Events blocks =
      answer({ReasoningBlock{"First.", "sig-1", {}}, TextBlock{"Done."},
              ReasoningBlock{std::nullopt, "sig-2", {}}, ReasoningBlock{"Third.", std::nullopt, {}},
              ReasoningBlock{std::nullopt, std::nullopt, {}}});
  const std::string content =
      compact(render_client_body(ApiType::Anthropic, blocks, std::nullopt, kNow)["content"]);
  EXPECT_EQ(content, R"([{"type":"thinking","thinking":"First.","signature":"sig-1"},)"
                     R"({"type":"thinking","thinking":"","signature":"sig-2"},)"
                     R"({"type":"thinking","thinking":"Third."},{"type":"text","text":"Done."}])");

  // Whole Anthropic upstream answer carried to an Anthropic client: nothing lost on the way.
  auto decoded = decode_upstream_response(
      ApiType::Anthropic,
      j(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
        R"({"type":"thinking","thinking":"Let me see.","signature":"EqQBCkYI"},)"
        R"({"type":"tool_use","id":"toolu_1","name":"ls","input":{}}],)"
        R"("stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // The call came without text, so no text block stands between the thinking and the tool use, and
  // the empty input stays {}.
  EXPECT_EQ(
      compact(render_client_body(ApiType::Anthropic, *decoded, std::nullopt, kNow)["content"]),
      R"([{"type":"thinking","thinking":"Let me see.","signature":"EqQBCkYI"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"ls","input":{}}])");
}

// One decoded refusal is rendered in four kinds. Chat has a field for it and Responses a content
// part; Anthropic and Gemini clients read it as plain text.
TEST(CompletionBody, RefusalsInEachKind) {
  // A chat upstream's refusal, whole: a refusal where the client's kind has one, else text.
  auto decoded = decode_upstream_response(
      ApiType::OpenAiChat,
      j(R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
        R"("refusal":"I cannot help."},"finish_reason":"stop"}]})"));
  ASSERT_TRUE(decoded.has_value());
  const Events& events = *decoded;
  EXPECT_EQ(summarize_completion(events).refusal, "I cannot help.");
  // Only the message is searched for, since the rest of the body is not at issue. Its content is
  // null because the refusal came without text.
  const std::string chat = body(ApiType::OpenAiChat, events);
  EXPECT_NE(
      chat.find(R"("message":{"role":"assistant","content":null,"refusal":"I cannot help."})"),
      std::string::npos)
      << chat;
  const std::string anthropic = body(ApiType::Anthropic, events);
  EXPECT_NE(anthropic.find(R"("content":[{"type":"text","text":"I cannot help."}])"),
            std::string::npos)
      << anthropic;
  const std::string responses = body(ApiType::OpenAiResponses, events);
  EXPECT_NE(responses.find(R"("content":[{"type":"refusal","refusal":"I cannot help."}])"),
            std::string::npos)
      << responses;
  // Gemini's body is encoded from the events, not from the summary, so the refusal has to survive
  // on that path separately.
  const std::string gemini = body(ApiType::Gemini, events);
  EXPECT_NE(gemini.find(R"("parts":[{"text":"I cannot help."}])"), std::string::npos) << gemini;
}

TEST(CompletionBody, OpaqueReasoningGoesBackToAResponsesClient) {
  // Streamed thinking whose signature came only with its stop, and an upstream reasoning item
  // that holds nothing but its id and opaque part: the client gets both back, with the id.
  Events thinking{ResponseStart{},
                  MessageStart{Role::Assistant, "m", {}},
                  ContentBlockStart{0, ReasoningBlock{"", "", {}}},
                  ReasoningDelta{0, "Think."},
                  ContentBlockStop{0, ReasoningBlock{std::nullopt, "sig", {}}},
                  Finish{FinishReason::Stop, std::nullopt, {}},
                  Done{}};
  // The text comes from the delta alone. The start's empty strings add nothing, and the stop,
  // which has a signature but no text, must not wipe it.
  EXPECT_EQ(summarize_completion(thinking).reasoning, "Think.");
  // The id is "rs_bridge" as these events give no reasoning id, and the opaque part must be "sig",
  // not the empty one from the start.
  EXPECT_NE(body(ApiType::OpenAiResponses, thinking)
                .find(R"({"id":"rs_bridge","type":"reasoning","status":"completed","summary":[],)"
                      R"("content":[{"type":"reasoning_text","text":"Think."}],)"
                      R"("encrypted_content":"sig"})"),
            std::string::npos);
  auto decoded = decode_upstream_response(
      ApiType::OpenAiResponses,
      j(R"({"id":"resp_1","status":"completed","output":[)"
        R"({"type":"reasoning","id":"rs_up","summary":[],"encrypted_content":"opaque"},)"
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}]})"));
  ASSERT_TRUE(decoded.has_value());
  // Reasoning without text gives an empty content list, and the item is still written because of
  // its opaque part. The upstream's "rs_up" must be kept rather than the fixed id.
  EXPECT_NE(body(ApiType::OpenAiResponses, *decoded)
                .find(R"("output":[{"id":"rs_up","type":"reasoning","status":"completed",)"
                      R"("summary":[],"content":[],"encrypted_content":"opaque"},)"),
            std::string::npos)
      << body(ApiType::OpenAiResponses, *decoded);
}

// Follows missing ids, missing names and odd arguments through the chat, Anthropic and Responses
// bodies. Chat passes the argument text on unchanged, while Anthropic needs an object and so wraps
// text that does not hold one.
TEST(CompletionBody, CallsWithoutIdsOrParsableArguments) {
  // Calls without ids get distinct fixed ids.
  const std::vector<SummaryToolCall> calls = {
      {"", "", "a"}, {"", "not json", "b"}, {"ab", "[1]", std::nullopt}};
  // Two calls lack an id, so the first gets the bare fixed id and the second the suffix _1.
  // Arguments stay as given, the empty string and text that is no JSON included.
  EXPECT_EQ(
      compact(Json(chat_tool_calls(calls))),
      R"([{"id":"call_bridge","type":"function","function":{"name":"a","arguments":""}},)"
      R"({"id":"call_bridge_1","type":"function","function":{"name":"b","arguments":"not json"}},)"
      R"({"id":"ab","type":"function","function":{"name":"function","arguments":"[1]"}}])");

  const Events events = answer({call("", "b", Json("not json")), call("ab", "c", j("[1]"))});
  const Json chat = render_client_body(ApiType::OpenAiChat, events, std::nullopt, kNow);
  EXPECT_EQ(chat["choices"][0]["message"]["content"], nullptr);
  // No text block when calls came without text; "input" is an object, arguments that are no
  // JSON object keep their text under "value".
  EXPECT_EQ(compact(render_client_body(ApiType::Anthropic, events, std::nullopt, kNow)["content"]),
            R"([{"type":"tool_use","id":"call_bridge","name":"b","input":{"value":"not json"}},)"
            R"({"type":"tool_use","id":"ab","name":"c","input":{"value":"[1]"}}])");
  // Blank arguments give the empty object the streamed answer gives, not an empty string.
  const Events blank = answer({call("t", "f", Json(" "))});
  EXPECT_EQ(compact(render_client_body(ApiType::Anthropic, blank, std::nullopt, kNow)["content"]),
            R"([{"type":"tool_use","id":"t","name":"f","input":{}}])");
  const Json responses = render_responses_completion(events, kNow);
  std::vector<std::string> ids;
  // Reading "call_id" from each item works because calls without text or refusal produce no
  // message item. The item id is "fc_" plus the call id, so "call_bridge" gives "fc_call_bridge".
  for (const Json& item : responses["output"])
    ids.push_back(item["id"].get<std::string>() + "/" + item["call_id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"fc_call_bridge/call_bridge", "fc_ab/ab"}));

  // Two calls that both lack an id stay two calls.
  const Events twins = answer({call("", "f", j(R"({"p":"a"})")), call("", "f", j(R"({"p":"b"})"))},
                              FinishReason::ToolCall);
  // With one fixed id for both calls, a client could not match a tool result to its call.
  EXPECT_EQ(
      compact(render_client_body(ApiType::OpenAiChat, twins, std::nullopt,
                                 kNow)["choices"][0]["message"]["tool_calls"]),
      R"([{"id":"call_bridge","type":"function","function":{"name":"f","arguments":"{\"p\":\"a\"}"}},)"
      R"({"id":"call_bridge_1","type":"function","function":{"name":"f","arguments":"{\"p\":\"b\"}"}}])");
}

// Each row gives a reason and what the three kinds make of it when the answer holds no call.
TEST(CompletionBody, FinishReasonsWithoutCalls) {
  struct Case {
    std::optional<FinishReason> reason;
    const char* chat;
    const char* anthropic;
    const char* responses_status;
  };
  // ToolCall is passed on as the upstream gave it even though there is no call. Unknown and a
  // missing reason both read as a normal end. Error has a text in chat and Anthropic, but
  // Responses stays "completed": there the failed status decides, not this finish reason.
  const Case cases[] = {
      {FinishReason::Stop, "stop", "end_turn", "completed"},
      {FinishReason::Length, "length", "max_tokens", "incomplete"},
      {FinishReason::ToolCall, "tool_calls", "tool_use", "completed"},
      {FinishReason::ContentFilter, "content_filter", "content_filter", "incomplete"},
      {FinishReason::Error, "error", "error", "completed"},
      {FinishReason::Unknown, "stop", "end_turn", "completed"},
      {std::nullopt, "stop", "end_turn", "completed"},
  };
  for (const Case& c : cases) {
    const Events events = answer({TextBlock{"x"}}, c.reason);
    const std::string label(c.chat);
    EXPECT_EQ(render_client_body(ApiType::OpenAiChat, events, std::nullopt,
                                 kNow)["choices"][0]["finish_reason"],
              c.chat)
        << label;
    EXPECT_EQ(render_client_body(ApiType::Anthropic, events, std::nullopt, kNow)["stop_reason"],
              c.anthropic)
        << label;
    EXPECT_EQ(render_responses_completion(events, kNow)["status"], c.responses_status) << label;
  }
}

TEST(CompletionBody, FailedAnswerStaysFailedInResponses) {
  Events events = answer({TextBlock{"partial"}});
  // Placed before Finish and Done, so the test also shows that a later Finish without a reason
  // does not turn the failure into a completed answer.
  events.insert(events.end() - 2, Error{"upstream overloaded", std::nullopt});
  const Json responses = render_responses_completion(events, kNow);
  EXPECT_EQ(responses["status"], "failed");
  EXPECT_EQ(compact(responses["error"]),
            R"({"code":"server_error","message":"upstream overloaded"})");
  EXPECT_EQ(summarize_completion(events).text, "partial");
}

// The same events are used throughout, and the final check without an override still finds "up",
// because the earlier calls changed only their own copies. Gemini carries the model under
// "modelVersion".
TEST(CompletionBody, ModelOverrideInEveryKind) {
  const Events events = answer({TextBlock{"hi"}}, FinishReason::Stop, std::nullopt, "r", "up");
  EXPECT_EQ(render_client_body(ApiType::OpenAiChat, events, "mine", kNow)["model"], "mine");
  EXPECT_EQ(render_client_body(ApiType::Anthropic, events, "mine", kNow)["model"], "mine");
  EXPECT_EQ(render_client_body(ApiType::OpenAiResponses, events, "mine", kNow)["model"], "mine");
  EXPECT_EQ(render_client_body(ApiType::Gemini, events, "mine", kNow)["modelVersion"], "mine");
  EXPECT_EQ(render_client_body(ApiType::Gemini, events, std::nullopt, kNow)["modelVersion"], "up");
}

TEST(CompletionSummary, WalksItemsInOrder) {
  // Two messages, a reasoning block without text, and the usage of the end.
  Events events = answer({TextBlock{"a"}, ReasoningBlock{std::nullopt, "enc", {}}}, std::nullopt,
                         Usage{1, 2, 3}, "r1", "m", "first");
  events.insert(events.end() - 2, MessageStart{Role::Assistant, "second", {}});
  // Appended behind Done, and its text still counts. Index 5 keeps clear of 0 and 1, which the
  // answer helper gave to the first message's blocks.
  push_block_events(events, 5, TextBlock{"b"});
  const CompletionSummary s = summarize_completion(events);
  EXPECT_EQ(s.text, "ab");
  // The reasoning block has only an opaque part, so the joined text stays empty.
  EXPECT_EQ(s.reasoning, "");
  EXPECT_EQ(s.message_id, "first");
  EXPECT_EQ(s.response_id, "r1");
  EXPECT_EQ(s.usage, (Usage{1, 2, 3}));
}

TEST(CompletionDecode, UpstreamAnswerByItsKind) {
  auto events = decode_upstream_response(
      ApiType::Anthropic,
      j(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}],"stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})"));
  ASSERT_TRUE(events.has_value()) << events.error().message();
  // The upstream gave no total, so the 7 is the sum of 3 and 4 made on the way, unlike the null
  // total of usage built by hand. The upstream's "msg_1" serves as the chat body's id.
  EXPECT_EQ(
      body(ApiType::OpenAiChat, *events),
      R"({"id":"msg_1","object":"chat.completion","created":1766000000,"model":"m","choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"t1",)"
      R"("type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":4,)"
      R"("total_tokens":7}})");
  // An array is valid JSON but no chat answer, so decoding returns an error instead of events.
  auto refused = decode_upstream_response(ApiType::OpenAiChat, j("[1]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BridgeError::Kind::InvalidResponse);
}

}  // namespace
}  // namespace qb::api_bridge::completion
