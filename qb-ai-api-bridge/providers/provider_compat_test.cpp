/*
 * Checks that the right provider rules are chosen and run, and covers some of those rules
 * directly. The first tests cover detection and the thinking preference; the next compares each
 * dispatching function with a direct call of the provider's own rewrite. Then come the response
 * and stream fix-ups, where one ProviderCompat value has to serve successive chunks. The last two
 * tests call the MiniMax and Zai chat rewrites without ProviderCompat, giving exact bodies before
 * and after.
 */
#include "qb-ai-api-bridge/providers/provider_compat.h"

#include <gtest/gtest.h>

#include <functional>

#include "qb-ai-api-bridge/providers/dashscope.h"
#include "qb-ai-api-bridge/providers/events_test_support.h"
#include "qb-ai-api-bridge/providers/mimo.h"
#include "qb-ai-api-bridge/providers/minimax.h"
#include "qb-ai-api-bridge/providers/xai.h"
#include "qb-ai-api-bridge/providers/zai.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::TextBlock;
using neutral::TextDelta;
using wire::testing::compact;
using wire::testing::j;

// `variant` is the position in ProviderCompat::Variant, so reordering that list means renumbering
// this table. Case and spaces count in the id: "Qwen", "deepseek " and " zai" all fall to 0, which
// is None.
TEST(ProviderCompatTest, DetectsByExactProviderId) {
  struct Case {
    std::string_view id;
    std::size_t variant;
  } cases[] = {
      {"deepseek", 1},  {"kimi", 2},   {"mimo", 3}, {"minimax", 4},  {"qwen", 5},
      {"dashscope", 5}, {"xai", 6},    {"zai", 7},  {"DeepSeek", 0}, {"deepseek ", 0},
      {"", 0},          {"openai", 0}, {"Qwen", 0}, {" zai", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderCompat::detect(c.id, {}, ThinkingPreference::Unset).rules.index(), c.variant)
        << c.id;
  }
  // The Disabled preference must not touch the flags: DeepSeek keeps them exactly as given.
  auto deepseek = ProviderCompat::detect("deepseek", {true, false}, ThinkingPreference::Disabled);
  EXPECT_EQ(std::get<ProviderCompat::DeepSeek>(deepseek.rules).flags,
            (deepseek::DeepSeekFlags{true, false}));
  // DashScope and Zai are the two alternatives that store the preference, and Unset has to behave
  // like Enabled for both.
  for (auto [preference, enabled] :
       {std::pair{ThinkingPreference::Unset, true}, std::pair{ThinkingPreference::Enabled, true},
        std::pair{ThinkingPreference::Disabled, false}}) {
    EXPECT_EQ(
        std::get<ProviderCompat::DashScope>(ProviderCompat::detect("qwen", {}, preference).rules)
            .thinking_enabled,
        enabled);
    EXPECT_EQ(std::get<ProviderCompat::Zai>(ProviderCompat::detect("zai", {}, preference).rules)
                  .thinking_enabled,
              enabled);
  }
}

// Off words match regardless of case and of surrounding blanks, as " Disabled\t" and "NONE" show,
// but not with blanks inside, as in "o f f". "no" is not an off word, and the empty effort counts
// as given.
TEST(ProviderCompatTest, ThinkingPreferenceFromEffort) {
  struct Case {
    std::optional<std::string_view> effort;
    ThinkingPreference preference;
  } cases[] = {
      {std::nullopt, ThinkingPreference::Unset}, {"", ThinkingPreference::Enabled},
      {"high", ThinkingPreference::Enabled},     {" Disabled\t", ThinkingPreference::Disabled},
      {"NONE", ThinkingPreference::Disabled},    {"false", ThinkingPreference::Disabled},
      {"disable", ThinkingPreference::Disabled}, {"off", ThinkingPreference::Disabled},
      {"no", ThinkingPreference::Enabled},       {"o f f", ThinkingPreference::Enabled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thinking_preference(c.effort), c.preference) << c.effort.value_or("-");
  }
}

// Each provider's rules run for the target kinds of the table and no others.
TEST(ProviderCompatTest, RulesChosenByProviderAndTarget) {
  const Json client = j(R"({"reasoning_effort":"off"})");
  const Json chat = j(R"({"model":"qwen3.5-plus","messages":[{"role":"system","content":" s "},
      {"role":"assistant","tool_calls":[{"id":"c"}]}],"temperature":0,"reasoning_effort":"low",
      "tool_choice":"required","tools":[{"type":"function","function":{"name":"f"}}]})");
  const Json anthropic =
      j(R"({"model":"k2p5","thinking":{"type":"enabled"},"tool_choice":{"type":"any"},
      "messages":[{"role":"assistant","content":[{"type":"tool_use"},{"type":"thinking","thinking":"t"}]}]})");
  const Json responses = j(
      R"({"input":[{"type":"reasoning"}],"tools":[{"type":"custom"},{"type":"function","external_web_access":true}]})");
  using Rewrite = std::function<void(Json&)>;
  // Stands for a provider without a rule for that target: the body must come out as it went in.
  const Rewrite unchanged = [](Json&) {};
  const deepseek::DeepSeekFlags flags{true, true};
  struct Case {
    std::string_view provider;
    Rewrite chat, anthropic, responses;
  } cases[] = {
      {"openai", unchanged, unchanged, unchanged},
      {"deepseek",
       [&](Json& b) { deepseek::rewrite_chat_request(flags, ApiType::OpenAiResponses, client, b); },
       [&](Json& b) { deepseek::rewrite_anthropic_request(flags, ApiType::OpenAiResponses, b); },
       unchanged},
      {"kimi", unchanged, [](Json& b) { kimi::rewrite_request(b); }, unchanged},
      {"mimo", [&](Json& b) { mimo::rewrite_chat_request(ApiType::OpenAiResponses, client, b); },
       unchanged, unchanged},
      {"minimax", [](Json& b) { minimax::rewrite_chat_request(b); }, unchanged, unchanged},
      {"dashscope", [&](Json& b) { dashscope::rewrite_chat_request(true, client, b); }, unchanged,
       unchanged},
      {"xai", unchanged, unchanged, [](Json& b) { xai::clean_request(b); }},
      {"zai", [&](Json& b) { zai::rewrite_chat_request(true, client, b); }, unchanged, unchanged},
  };
  for (const auto& c : cases) {
    // Unset yields thinking_enabled true, which is why the dashscope and zai rows above pass true
    // to the direct calls.
    const auto compat = ProviderCompat::detect(c.provider, flags, ThinkingPreference::Unset);
    // Runs two copies of one body, one through the provider's own function and one through the
    // dispatcher, and compares the results. This proves the routing and the arguments, not what a
    // rule does. A rule that finds nothing to change in the body would look the same as no rule,
    // so a new rule needs something in these bodies to act on.
    auto check = [&](const Json& body, const Rewrite& expected_rule,
                     const std::function<void(Json&)>& through_compat) {
      Json expected = body;
      expected_rule(expected);
      Json got = body;
      through_compat(got);
      EXPECT_EQ(compact(got), compact(expected)) << c.provider;
    };
    check(chat, c.chat,
          [&](Json& b) { rewrite_chat_request(compat, ApiType::OpenAiResponses, client, b); });
    check(anthropic, c.anthropic,
          [&](Json& b) { rewrite_anthropic_request(compat, ApiType::OpenAiResponses, b); });
    check(responses, c.responses, [&](Json& b) { rewrite_responses_request(compat, b); });
  }
}

// Only a null list is replaced: a filled one stays, a missing one is not added, and a "tool_calls"
// outside "choices" is left alone. The choice "x" shows that an element which is no object passes
// through. The deepseek row keeps its null because the rule belongs to MiMo.
TEST(ProviderCompatTest, MimoAnswersGetEmptyToolCallLists) {
  struct Case {
    std::string_view provider;
    std::string_view body;
    std::string_view fixed;
  } cases[] = {
      {"mimo",
       R"({"choices":[{"delta":{"tool_calls":null}},{"message":{"tool_calls":null,"content":"x"}}]})",
       R"({"choices":[{"delta":{"tool_calls":[]}},{"message":{"tool_calls":[],"content":"x"}}]})"},
      {"mimo", R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}},{"delta":{}},"x"]})",
       R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}},{"delta":{}},"x"]})"},
      {"mimo", R"({"id":"no choices","tool_calls":null})",
       R"({"id":"no choices","tool_calls":null})"},
      {"deepseek", R"({"choices":[{"delta":{"tool_calls":null}}]})",
       R"({"choices":[{"delta":{"tool_calls":null}}]})"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    ProviderCompat::detect(c.provider, {}, ThinkingPreference::Unset).fix_upstream_response(body);
    EXPECT_EQ(compact(body), c.fixed) << c.provider;
  }
}

// Each provider's value is created once and used for both of its chunks; detecting again between
// them would drop the held text and break the expected lines.
TEST(ProviderCompatTest, StreamFixUpsKeepTheirMemoryAcrossChunks) {
  auto compat = ProviderCompat::detect("minimax", {}, ThinkingPreference::Unset);
  std::vector<BridgeStreamEvent> first{ContentBlockStart{0, TextBlock{}}, TextDelta{0, "<thi"}};
  compat.fix_stream_events(first);
  // Even the block start is withheld, because "<thi" does not yet tell whether a reasoning or a
  // text block should open.
  EXPECT_TRUE(first.empty());
  // The rest of the tag arrives here, so "r" becomes block 0 and "t" block 1. There is no stop
  // event, so Done has to close block 1.
  std::vector<BridgeStreamEvent> second{TextDelta{0, "nk>r</think>t"}, Done{}};
  compat.fix_stream_events(second);
  EXPECT_EQ(testing::lines(second),
            (std::vector<std::string>{R"(start 0 {"type":"reasoning"})", "reasoning 0 r", "stop 0",
                                      R"(start 1 {"type":"text","text":""})", "text 1 t", "stop 1",
                                      "done"}));

  auto kimi = ProviderCompat::detect("kimi", {}, ThinkingPreference::Unset);
  std::vector<BridgeStreamEvent> head{
      ContentBlockStart{0, TextBlock{}},
      TextDelta{0, "<|tool_calls_section_begin|><|tool_call_begin|>f:1"}};
  kimi.fix_stream_events(head);
  // The section markers and the call's head "f:1" are swallowed until the arguments follow; none
  // of it may leak out as text.
  EXPECT_TRUE(head.empty());
  std::vector<BridgeStreamEvent> tail{
      TextDelta{0, "<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>"},
      Finish{FinishReason::Stop, std::nullopt, {}}};
  kimi.fix_stream_events(tail);
  // The upstream finish reason was Stop, but a tool call was read from the text, so the finish has
  // to report tool_call.
  EXPECT_EQ(testing::lines(tail).back(), "finish tool_call");

  // Other providers leave events alone.
  auto none = ProviderCompat::detect("deepseek", {}, ThinkingPreference::Unset);
  // Index 3 and the literal tag must both survive, which shows that neither the splitting nor the
  // renumbering ran.
  std::vector<BridgeStreamEvent> plain{TextDelta{3, "<think>x"}};
  none.fix_stream_events(plain);
  EXPECT_EQ(testing::lines(plain), (std::vector<std::string>{"text 3 <think>x"}));
}

// System texts move into one leading message, joined by blank lines: " first " loses its outer
// spaces, " second " keeps them and the blank part vanishes. With no usable text, no system
// message remains. Temperature 0 or a string becomes 1.0, and top_p of 1.5 or -0.1 becomes 0.95,
// while 1 is kept as 1.0. A max_completion_tokens that is above 2048, not positive or not whole
// becomes 2048. Absent settings are not added, and max_tokens is left alone.
TEST(MiniMaxChatRewriteTest, SystemMessagesAndBounds) {
  struct Case {
    std::string_view body;
    std::string_view rewritten;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":" first "},
         {"role":"system","content":[{"type":"text","text":" second "},{"text":"  "},{"input_text":"third"}]}]})",
       R"({"messages":[{"role":"system","content":"first\n\n second \n\nthird"},{"role":"user","content":"u"}]})"},
      {R"({"messages":[{"role":"system","content":[]},{"role":"system","content":5},{"role":"user"}]})",
       R"({"messages":[{"role":"user"}]})"},
      {R"({"temperature":0,"top_p":1.5,"max_completion_tokens":4096})",
       R"({"temperature":1.0,"top_p":0.95,"max_completion_tokens":2048})"},
      {R"({"temperature":0.5,"top_p":1,"max_completion_tokens":100})",
       R"({"temperature":0.5,"top_p":1.0,"max_completion_tokens":100})"},
      {R"({"temperature":"0.5","top_p":-0.1,"max_completion_tokens":0})",
       R"({"temperature":1.0,"top_p":0.95,"max_completion_tokens":2048})"},
      {R"({"max_completion_tokens":2047})", R"({"max_completion_tokens":2047})"},
      {R"({"max_completion_tokens":-5})", R"({"max_completion_tokens":2048})"},
      {R"({"max_completion_tokens":10.5})", R"({"max_completion_tokens":2048})"},
      {R"({"max_tokens":9000})", R"({"max_tokens":9000})"},
      {R"(["x"])", R"(["x"])"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    minimax::rewrite_chat_request(body);
    EXPECT_EQ(compact(body), c.rewritten) << c.body;
  }
}

// A client effort outweighs the flag: with thinking disabled, "high" and even a blank string
// suppress the "disabled" entry, which appears only when the client says nothing. The effort
// inside "reasoning" comes before the top-level one, so "on" there beats "off" outside. A value
// that is no string, like 3, is skipped and the search goes on to "none".
TEST(ZaiChatRewriteTest, ThinkingOffOnlyWhenAskedOrDisabled) {
  struct Case {
    bool thinking_enabled;
    std::string_view client;
    std::string_view rewritten;  // of {"model":"glm","reasoning_effort":"x","reasoning":{}}
  } cases[] = {
      {true, R"({"reasoning":{"effort":" OFF "}})",
       R"({"model":"glm","thinking":{"type":"disabled"}})"},
      {false, R"({"reasoning_effort":"high"})", R"({"model":"glm"})"},
      {false, R"({"reasoning_effort":"  "})", R"({"model":"glm"})"},
      {true, R"({"reasoning":{"effort":3},"reasoningEffort":"none"})",
       R"({"model":"glm","thinking":{"type":"disabled"}})"},
      {true, R"({"reasoning":{"reasoningEffort":"on"},"reasoning_effort":"off"})",
       R"({"model":"glm"})"},
      {false, "{}", R"({"model":"glm","thinking":{"type":"disabled"}})"},
      {true, "{}", R"({"model":"glm"})"},
  };
  for (const auto& c : cases) {
    // Each row starts from the same upstream body, and both "reasoning_effort" and "reasoning"
    // must be gone from the result whether or not "thinking" is added.
    Json body = j(R"({"model":"glm","reasoning_effort":"x","reasoning":{}})");
    zai::rewrite_chat_request(c.thinking_enabled, j(c.client), body);
    EXPECT_EQ(compact(body), c.rewritten) << c.client;
  }
}

}  // namespace
}  // namespace qb::api_bridge::providers
