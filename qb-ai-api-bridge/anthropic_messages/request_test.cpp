/*
 * Checks how Anthropic Messages bodies are read into the neutral request and written back, by
 * comparing compact JSON text with expected strings. The decoding cases run decode_request and
 * turn the resulting items into text with conversation. The encoding cases go through encoded, on
 * requests that were either decoded first or built by hand from neutral items. Because the
 * comparison is textual, member order and the choice between a plain string and a block list are
 * part of what is checked. The last two tables call encode_tool_choice and encode_thinking
 * directly. The tests share no state and can run in any order.
 */
#include "qb-ai-api-bridge/anthropic_messages/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using anthropic_messages::request::decode_request;
using anthropic_messages::request::encode_request;
using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeRequest;
using neutral::ContentBlock;
using neutral::HostedTool;
using neutral::HostedToolKind;
using neutral::MessageItem;
using neutral::RawItem;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::TextBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using wire::testing::compact;
using wire::testing::j;

// The conversation of a decoded request in a compact, readable form.
std::string conversation(const BridgeRequest& request) {
  // Items are kept in order, one array element per item, so a wrong split or a wrong order shows
  // up as a difference in the text.
  Json out = Json::array();
  for (const auto& item : request.messages) {
    if (const auto* message = std::get_if<MessageItem>(&item)) {
      Json blocks = Json::array();
      for (const auto& block : message->content) blocks.push_back(serialize(block));
      // The doubled braces make an object with one member keyed by the role, such as
      // {"user":[...]}. That keeps a message apart from a tool call or result, which is written as
      // a bare block with a "type".
      out.push_back({{std::string(role_text(message->role)), blocks}});
    } else if (const auto* call = std::get_if<ToolCallItem>(&item)) {
      // Wrapping the item in a ContentBlock lets the block serializer write it, so tool items and
      // message blocks share one notation.
      out.push_back(serialize(ContentBlock(*call)));
    } else if (const auto* result = std::get_if<ToolResultItem>(&item)) {
      out.push_back(serialize(ContentBlock(*result)));
    } else if (const auto* raw = std::get_if<RawItem>(&item)) {
      out.push_back({{"raw", raw->value}});
    } else {
      // Thinking that is decoded belongs inside its assistant message as a "reasoning" block. A
      // separate reasoning item would put this string into the output and fail the comparison.
      out.push_back("reasoning item");
    }
  }
  return compact(out);
}

// An encoding error becomes part of the returned text, so it appears in the failed comparison
// instead of an empty result being dereferenced. The const reference selects the copying overload,
// which leaves the request usable for further checks.
std::string encoded(const BridgeRequest& request) {
  auto body = encode_request(request);
  return body ? compact(*body) : "error: " + body.error().message();
}

// A tool call or result cannot stay inside a neutral message, so it ends the message being
// collected. In the first case text A, result X and text B become three items, and B starts a
// second user message. Thinking followed by text stays together, as the second case shows. An
// empty content list yields no item at all, while an empty string yields a message with one empty
// text block. In the document case the numeric title is dropped, and "filename" does not take its
// place.
TEST(AnthropicRequestDecodeTest, SplitsMessagesAtToolCallsAndResults) {
  struct Case {
    std::string_view messages;
    std::string_view items;
  } cases[] = {
      {R"([{"role":"user","content":[{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"X","content":"r"},{"type":"text","text":"B"}]}])",
       R"([{"user":[{"type":"text","text":"A"}]},{"type":"tool_result","toolCallId":"X","content":[{"type":"text","text":"r"}]},{"user":[{"type":"text","text":"B"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"thinking","thinking":"T","signature":"s"},{"type":"text","text":"A"},{"type":"tool_use","id":"U","name":"f","input":{"a":1}}]}])",
       R"([{"assistant":[{"type":"reasoning","text":"T","encrypted":"s"},{"type":"text","text":"A"}]},{"type":"tool_call","id":"U","name":"f","arguments":{"a":1}}])"},
      // An unknown role counts as user; the empty string still gives one (empty) text block.
      {R"([{"role":"Assistant","content":""}])", R"([{"user":[{"type":"text","text":""}]}])"},
      {R"([{"role":"user","content":[]}])", "[]"},
      // One element that is no block makes the whole list one unknown block.
      {R"([{"role":"user","content":["plain",{"type":"text","text":"x"}]}])",
       R"([{"user":[{"type":"unknown","raw":["plain",{"type":"text","text":"x"}]}]}])"},
      {R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"zz"}]}])",
       R"([{"assistant":[{"type":"unknown","raw":{"type":"redacted_thinking","data":"zz"}}]}])"},
      {R"([{"role":"user","content":[{"type":"document","source":{"type":"base64","data":"AA"},"title":3,"filename":"a.pdf"}]}])",
       R"([{"user":[{"type":"file","data":"AA"}]}])"},
      {R"([{"role":"user","content":null,"extra":1}])",
       R"([{"user":[{"type":"unknown","raw":null}]}])"},
  };
  for (const auto& c : cases) {
    auto request =
        decode_request(j(std::string(R"({"messages":)") + std::string(c.messages) + "}"));
    // The check must come before the dereference below. ASSERT leaves the whole test, so later
    // cases are not run once a body fails to decode.
    ASSERT_TRUE(request) << c.messages << ": " << request.error().message();
    EXPECT_EQ(conversation(*request), c.items) << c.messages;
  }
}

// Reads one body with nearly every top-level member set, checks each neutral field, then encodes
// the same request to show what changes on the way back. The empty body at the end shows that
// absent members stay absent.
TEST(AnthropicRequestDecodeTest, TopLevelMembers) {
  Json body = j(R"({
    "model":"claude","max_tokens":8000,"temperature":0.5,"top_p":0.9,"stream":true,
    "system":[{"type":"text","text":"S1"},{"type":"text","text":"S2"}],
    "tools":[{"name":"  calc  ","description":"d","input_schema":{"type":"object"}},
             {"name":"   "},
             {"type":"web_search_20250305","name":"web_search","max_uses":3},
             {"type":"bash_20250124","name":"bash"}],
    "tool_choice":{"type":"tool","name":"web_search"},
    "thinking":{"type":"enabled","budget_tokens":500},
    "metadata":{"user_id":"u"},
    "messages":[]})");
  // The body is passed as a copy because it is compared with raw_body further down; moving it in
  // would spoil that comparison.
  auto request = decode_request(body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->model, "claude");
  EXPECT_EQ(request->max_output_tokens, 8000u);
  EXPECT_EQ(request->temperature, 0.5);
  EXPECT_EQ(request->top_p, 0.9);
  EXPECT_TRUE(request->stream);
  EXPECT_EQ(request->source_api_type, ApiType::Anthropic);
  // "metadata" has no neutral field checked here. It survives in raw_body and is not added to the
  // extensions, nor does it appear in the encoded text below.
  EXPECT_EQ(request->raw_body, body);
  EXPECT_TRUE(request->extensions.empty());
  ASSERT_EQ(request->system.size(), 2u);
  // Four tools go in and two functions come out: "  calc  " is trimmed, the tool whose name is
  // only spaces is dropped, and the web search moves to hosted_tools.
  ASSERT_EQ(request->tools.size(), 2u);
  EXPECT_EQ(request->tools[0].name, "calc");
  EXPECT_EQ(request->tools[0].description, "d");
  EXPECT_EQ(request->tools[1].name, "bash");  // another type with a usable name is a function
  ASSERT_EQ(request->hosted_tools.size(), 1u);
  // "type" and "name" are not repeated in the config, so just the setting itself is left.
  EXPECT_EQ(compact(request->hosted_tools[0].config), R"({"max_uses":3})");
  // The JSON choice names a tool without saying whether it is hosted. It becomes a hosted choice
  // because the name matches the web search in the same body.
  EXPECT_EQ(request->tool_choice, ToolChoice::hosted_tool(HostedToolKind::WebSearch));
  ASSERT_TRUE(request->reasoning);
  // Decoding keeps the budget as sent, even below the minimum. Raising 500 to 1024 happens on
  // encoding.
  EXPECT_EQ(request->reasoning->budget_tokens, 500u);
  EXPECT_EQ(compact(request->reasoning->extensions.at("anthropicThinkingType")), R"("enabled")");

  // Round trip: the budget is raised to the minimum, the hosted choice comes back.
  EXPECT_EQ(
      encoded(*request),
      R"({"model":"claude","max_tokens":8000,"stream":true,"temperature":0.5,"top_p":0.9,)"
      R"("tools":[{"name":"calc","description":"d","input_schema":{"type":"object"}},{"name":"bash","input_schema":{"type":"object","properties":{}}},)"
      R"({"type":"web_search_20250305","name":"web_search","max_uses":3}],)"
      R"("tool_choice":{"type":"tool","name":"web_search"},"thinking":{"type":"enabled","budget_tokens":1024},)"
      R"("system":[{"type":"text","text":"S1"},{"type":"text","text":"S2"}],"messages":[]})");

  // An empty object is a valid request: even "messages" may be missing. The optional fields stay
  // empty rather than taking defaults, which is why encoding writes nothing but the empty message
  // list.
  auto minimal = decode_request(j(R"({})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->stream);
  EXPECT_FALSE(minimal->reasoning);
  EXPECT_FALSE(minimal->tool_choice);
  EXPECT_EQ(encoded(*minimal), R"({"messages":[]})");  // no "max_tokens" is made up
}

// The first three bodies are no objects; the others are objects with a member that cannot be read:
// messages that are no list, a negative token limit, and a message without a role. A missing role
// is an error, whereas an unknown role is accepted and counts as user.
TEST(AnthropicRequestDecodeTest, UnreadableBodiesFail) {
  for (std::string_view body : {"[]", "\"x\"", "null", R"({"messages":{}})", R"({"max_tokens":-1})",
                                R"({"messages":[{"content":"x"}]})"}) {
    auto request = decode_request(j(body));
    // error() may be called only when the result holds no value, so this has to stop the test if a
    // body is accepted.
    ASSERT_FALSE(request) << body;
    EXPECT_EQ(request.error().kind(), BridgeError::Kind::InvalidRequest);
    EXPECT_TRUE(request.error().message().starts_with("invalid request: ")) << body;
  }
}

// Anthropic bodies through the neutral request and back: what the upstream receives.
TEST(AnthropicRequestEncodeTest, ConversationGoldens) {
  // Each case holds just the message list. The list is wrapped into a body for decoding, and the
  // expected text is wrapped the same way, so any other member in the encoded body fails the case.
  // A message left with a single text is sent as a plain string, as with "hi", and a tool result
  // without content comes back with an empty list.
  struct Case {
    std::string_view messages;
    std::string_view sent;
  } cases[] = {
      // thinking, text and tool use stay one assistant message in that order
      {R"([{"role":"assistant","content":[{"type":"thinking","thinking":"T","signature":"s"},{"type":"text","text":"A"},{"type":"tool_use","id":"U","name":"f","input":{"a":1}}]}])",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"T","signature":"s"},{"type":"text","text":"A"},{"type":"tool_use","id":"U","name":"f","input":{"a":1}}]}])"},
      // a tool use of an earlier message goes after the text of the next assistant message
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"U1","name":"f","input":{}}]},{"role":"assistant","content":"A"}])",
       R"([{"role":"assistant","content":[{"type":"text","text":"A"},{"type":"tool_use","id":"U1","name":"f","input":{}}]}])"},
      // tool results and the user's words share one user message
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"R","content":"ok"},{"type":"text","text":"next"}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"R","content":"ok"},{"type":"text","text":"next"}]}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"R1","content":[{"type":"image","source":{"type":"url","url":"u"}}],"is_error":true},{"type":"tool_result","tool_use_id":"R2"}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"R1","content":[{"type":"image","source":{"type":"url","url":"u"}}],"is_error":true},{"type":"tool_result","tool_use_id":"R2","content":[]}]}])"},
      // blank texts and the empty string are left out
      {R"([{"role":"user","content":" \n\u3000"},{"role":"user","content":""},{"role":"user","content":"hi"}])",
       R"([{"role":"user","content":"hi"}])"},
      // a thinking block without text or signature does not make a message count
      {R"([{"role":"assistant","content":[{"type":"thinking","thinking":"  "},{"type":"text","text":""}]}])",
       "[]"},
      {R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"zz"},{"type":"text","text":"a"}]}])",
       R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"zz"},{"type":"text","text":"a"}]}])"},
      {R"([{"role":"user","content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"AA"},"title":"t.pdf"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"BB"}}]}])",
       R"([{"role":"user","content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"AA"},"title":"t.pdf"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"BB"}}]}])"},
  };
  for (const auto& c : cases) {
    auto request =
        decode_request(j(std::string(R"({"messages":)") + std::string(c.messages) + "}"));
    ASSERT_TRUE(request) << c.messages;
    // Encoding is compared as a whole body, so an unwanted "system" or "max_tokens" would be
    // caught here as well.
    EXPECT_EQ(encoded(*request), std::string(R"({"messages":)") + std::string(c.sent) + "}")
        << c.messages;
  }
}

// Builds a message from a role and its blocks, leaving the other fields at their defaults.
MessageItem message(Role role, std::vector<ContentBlock> content) {
  MessageItem out;
  out.role = role;
  out.content = std::move(content);
  return out;
}

// The text becomes one TextBlock. Encoding turns such a single text back into a string, which is
// why the expected output shows "content":"one" and not a list.
ToolResultItem tool_result(std::string id, std::string text) {
  ToolResultItem out;
  out.tool_call_id = std::move(id);
  out.content.emplace_back(TextBlock{std::move(text)});
  return out;
}

// Encodes items that a decoded Anthropic body would not give in this form, such as system messages
// inside the conversation and standalone reasoning. The mid-conversation system text moves behind
// "base" in "system". Reasoning and tool calls that follow each other collect into one assistant
// message, and consecutive tool results into one user message.
TEST(AnthropicRequestEncodeTest, NeutralItemsFromOtherKinds) {
  BridgeRequest request;
  request.system.emplace_back(TextBlock{"base"});
  // The r1 item has a signature but no text, so its thinking block carries the signature alone; r2
  // has neither and disappears. The extra "k" of c1 is not sent, and the string arguments of c2 go
  // out unchanged as "input". The message with the Tool role becomes a user message of its own
  // instead of joining the results before it, and the raw item is passed through as it stands.
  request.messages = {
      message(Role::System, {TextBlock{"mid"}}),
      message(Role::User, {TextBlock{"q"}}),
      ReasoningItem{"r1", std::nullopt, "sig", {}},
      ReasoningItem{"r2", "", "", {}},
      ToolCallItem{"c1", "f", j(R"({"x":1})"), {{"k", Json(1)}}},
      ToolCallItem{"c2", "g", Json("not json"), {}},
      tool_result("c1", "one"),
      tool_result("c2", "two"),
      message(Role::Tool, {TextBlock{"tool words"}}),
      RawItem{j(R"({"role":"user","content":"raw"})")},
  };
  EXPECT_EQ(
      encoded(request),
      R"({"system":[{"type":"text","text":"base"},{"type":"text","text":"mid"}],"messages":[)"
      R"({"role":"user","content":"q"},)"
      R"({"role":"assistant","content":[{"type":"thinking","signature":"sig"},{"type":"tool_use","id":"c1","name":"f","input":{"x":1}},{"type":"tool_use","id":"c2","name":"g","input":"not json"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"one"},{"type":"tool_result","tool_use_id":"c2","content":"two"}]},)"
      R"({"role":"user","content":"tool words"},)"
      R"({"role":"user","content":"raw"}]})");

  // A lone system text is sent as a string; a developer message joins it.
  BridgeRequest single;
  single.messages = {message(Role::Developer, {TextBlock{"dev"}})};
  // Moving the only message into "system" leaves the conversation empty, and "messages" is still
  // written.
  EXPECT_EQ(encoded(single), R"({"system":"dev","messages":[]})");
}

TEST(AnthropicRequestEncodeTest, ScalarsAndTools) {
  BridgeRequest request;
  // JSON has no notation for infinity or NaN, so both values come out as null; the members
  // themselves are kept.
  request.temperature = std::numeric_limits<double>::infinity();
  request.top_p = std::nan("");
  HostedTool files;
  files.kind = HostedToolKind::FileSearch;
  // Only the web search has an Anthropic form. The file search is skipped, and as no other tool
  // remains, "tools" is left out entirely.
  request.hosted_tools.push_back(files);
  // A hosted tool that cannot be named upstream must not be forced, so the choice falls back to
  // "auto".
  request.tool_choice = ToolChoice::hosted_tool(HostedToolKind::CodeInterpreter);
  EXPECT_EQ(encoded(request),
            R"({"temperature":null,"top_p":null,"tool_choice":{"type":"auto"},"messages":[]})");
}

// Covers each form of choice. The neutral "required" is spelled "any" here, and a hosted kind
// without an Anthropic name, such as XSearch, gives "auto".
TEST(AnthropicRequestEncodeTest, ToolChoices) {
  using anthropic_messages::request::encode_tool_choice;
  struct Case {
    ToolChoice choice;
    std::string_view json;
  } cases[] = {
      {ToolChoice::automatic(), R"({"type":"auto"})"},
      {ToolChoice::none(), R"({"type":"none"})"},
      {ToolChoice::required(), R"({"type":"any"})"},
      {ToolChoice::function("calc"), R"({"type":"tool","name":"calc"})"},
      {ToolChoice::hosted_tool(HostedToolKind::WebSearch),
       R"({"type":"tool","name":"web_search"})"},
      {ToolChoice::hosted_tool(HostedToolKind::XSearch), R"({"type":"auto"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(encode_tool_choice(c.choice)), c.json) << c.json;
}

// Checks which settings turn thinking on and how the budget is fitted under the output limit. An
// effort of "none" or "disabled" turns it off even when a budget or enabled=true is given, and an
// effort in another case, such as "HIGH", counts as unknown and gives nothing.
TEST(AnthropicRequestEncodeTest, ThinkingBudget) {
  using anthropic_messages::request::encode_thinking;
  auto settings = [](std::optional<std::uint64_t> budget, std::optional<std::string> effort,
                     std::optional<bool> enabled = std::nullopt, std::string_view type = {}) {
    ReasoningSettings out;
    out.budget_tokens = budget;
    out.effort = std::move(effort);
    out.enabled = enabled;
    // This is the extension that decode_request fills from the "type" of "thinking". It is set
    // only when a type is given, so the other cases have no such entry.
    if (!type.empty()) out.extensions.emplace("anthropicThinkingType", std::string(type));
    return out;
  };
  constexpr std::optional<std::uint64_t> kNoLimit;
  // The budget must be at least 1024 and below the limit. A budget of 5000 under a limit of 3000
  // is cut to 2999, and 500 under 8000 is raised to 1024. With a limit of 1000 at most 999 would
  // be left, so no thinking is sent; 1025 is the smallest limit that still leaves room.
  struct Case {
    ReasoningSettings reasoning;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> budget;  // none: no "thinking"
  } cases[] = {
      {settings({}, "high"), kNoLimit, 2048},
      {settings(5000, {}), 3000, 2999},
      {settings({}, "xhigh"), 32000, 8192},
      {settings({}, "high"), 1024, std::nullopt},
      {settings({}, "low"), 1025, 1024},
      {settings(500, {}), 8000, 1024},
      {settings(500, {}), 1000, std::nullopt},
      {settings(9000, "low"), 100000, 9000},  // a budget wins over the effort
      {settings(9000, "none"), 100000, std::nullopt},
      {settings({}, "disabled", true), kNoLimit, std::nullopt},
      {settings({}, "minimal"), kNoLimit, 1024},
      {settings({}, "medium"), kNoLimit, 2048},
      {settings({}, "HIGH"), kNoLimit, std::nullopt},
      {settings({}, {}, true), kNoLimit, 2048},
      {settings({}, {}, false), kNoLimit, std::nullopt},
      {settings({}, {}, {}, "adaptive"), 100000, 2048},
      {settings({}, {}, {}, "disabled"), 100000, std::nullopt},
      {settings({}, {}), 100000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto thinking = encode_thinking(c.reasoning, c.max_tokens);
    // An expected budget is written out as the full object, so the test also fixes the type and
    // the member order. An empty one stands for a result without thinking.
    std::string expected =
        c.budget ? R"({"type":"enabled","budget_tokens":)" + std::to_string(*c.budget) + "}"
                 : "none";
    // The message names the case by effort and limit; "-" means no effort and 0 means no limit was
    // given.
    EXPECT_EQ(thinking ? compact(*thinking) : "none", expected)
        << c.reasoning.effort.value_or("-") << " " << c.max_tokens.value_or(0);
  }
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
