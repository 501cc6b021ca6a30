/*
 * Pins the chat request conversion in both directions by comparing compact JSON text, so the order
 * of keys counts as much as their values. A decoded conversation is first turned into small JSON
 * arrays, while an encoded body is compared as one whole string. The first test sends bodies
 * through decode and encode twice. Later ones mostly fill a neutral request by hand, to reach
 * items and settings that a chat body does not decode to. The tests share constant-free helpers
 * and no state, so each can run alone.
 */
#include "qb-ai-api-bridge/openai_chat/request.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_chat {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::ContentBlock;
using neutral::Extensions;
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
using neutral::ToolCallBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using wire::testing::compact;
using wire::testing::j;

// Blocks are compared in their serialized form; no blocks give "[]", which is how the tables tell
// absent content from a single empty text block.
Json blocks_json(const std::vector<ContentBlock>& blocks) {
  Json out = Json::array();
  for (const auto& block : blocks) out.push_back(serialize(block));
  return out;
}

// Keys come out in the iteration order of Extensions, not in the order of the body: a message with
// "x" before "reasoning_content" is expected as {"reasoning_content":...,"x":1}.
Json extensions_json(const Extensions& extensions) {
  Json out = Json::object();
  for (const auto& [key, value] : extensions) out[key] = value;
  return out;
}

// A compact picture of the neutral conversation: one array per item, its kind first.
Json describe(const std::vector<BridgeMessage>& messages) {
  // The picture leaves out a message's optional id and a tool result's closing flag, so a change
  // to either passes unseen through a comparison of this text.
  Json out = Json::array();
  for (const auto& message : messages) {
    if (const auto* m = std::get_if<MessageItem>(&message)) {
      out.push_back(Json::array({"message", role_text(m->role), blocks_json(m->content),
                                 extensions_json(m->extensions)}));
    } else if (const auto* call = std::get_if<ToolCallItem>(&message)) {
      // Arguments are shown as the parsed value, so text that does not parse appears as null:
      // "nope" and " " both do, while "[1]" appears as an array.
      out.push_back(Json::array(
          {"call", call->id, call->name, call->arguments, extensions_json(call->extensions)}));
    } else if (const auto* result = std::get_if<ToolResultItem>(&message)) {
      out.push_back(Json::array({"result", result->tool_call_id, blocks_json(result->content),
                                 extensions_json(result->extensions)}));
    } else if (const auto* raw = std::get_if<RawItem>(&message)) {
      out.push_back(Json::array({"raw", raw->value}));
    } else {
      // The chat decoder emits messages, calls, results and raw items only, so this entry in a
      // decoded conversation would show up as a mismatch. It names the kind without its content.
      out.push_back(Json::array({"reasoning"}));
    }
  }
  return out;
}

// Taking the request by const reference selects the encoder overload that copies, so a caller can
// go on checking the same request afterwards. A failed encoding becomes text starting with "error:
// ", which turns into a readable mismatch instead of a read from an empty result.
std::string encoded(const BridgeRequest& request) {
  auto body = openai_chat::request::encode_request(request);
  if (!body) return "error: " + body.error().message();
  return compact(*body);
}

TEST(OpenAiChatRequestTest, DecodesMessagesAndEncodesThemBack) {
  // Two assistant cases turn on whether calls are already pending. Content "x" with a call decodes
  // to a message and a call; the message arrives while no call is pending, so it is written at
  // once and the call opens a second assistant message. Content "" with a call decodes alike, but
  // the blank message sees that a call follows and adds only its reasoning to that turn, so one
  // assistant message is written.
  struct Case {
    std::string_view body;
    std::string_view system;    // blocks
    std::string_view messages;  // describe()
    std::string_view again;     // the encoded body
    bool stable = true;         // the encoded body decodes and encodes to itself
  } cases[] = {
      {R"({"messages":[]})", "[]", "[]", R"({"messages":[]})"},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"developer","content":[{"type":"text","text":"d"}]},{"role":"user","content":"hi"}]})",
       R"([{"type":"text","text":"s"},{"type":"text","text":"d"}])",
       R"([["message","user",[{"type":"text","text":"hi"}],{}]])",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"s"},{"type":"text","text":"d"}]},{"role":"user","content":"hi"}]})"},
      // No content and one call: only the call; the empty string: a blank message first.
      {R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": 1}"}}]}]})",
       "[]", R"([["call","c1","f",{"a":1},{}]])",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})"},
      {R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"nope"}}]}]})",
       "[]",
       R"([["message","assistant",[{"type":"text","text":""}],{}],["call","c1","f",null,{}]])",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":""}}]}]})"},
      // Reasoning goes with every call and once after "tool_calls".
      {R"({"messages":[{"role":"assistant","reasoning_content":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":" "}},{"function":{}}]}]})",
       "[]",
       R"([["call","a","f",null,{"reasoning_content":"r"}],["call","","",null,{"reasoning_content":"r"}]])",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""}},{"id":"","type":"function","function":{"name":"","arguments":""}}],"reasoning_content":"r"}]})"},
      // Empty content beside reasoning and a call stays one assistant message.
      {R"({"messages":[{"role":"assistant","content":"","reasoning_content":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}]})",
       "[]",
       R"([["message","assistant",[{"type":"text","text":""}],{"reasoning_content":"r"}],["call","a","f",{},{"reasoning_content":"r"}]])",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r"}]})"},
      // Content beside calls: the message and then the call turn.
      {R"({"messages":[{"role":"assistant","content":"x","tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]},{"role":"tool","tool_call_id":"c","content":"ok","name":"f"}]})",
       "[]",
       R"([["message","assistant",[{"type":"text","text":"x"}],{}],["call","c","f",[1],{}],["result","c",[{"type":"text","text":"ok"}],{}]])",
       R"({"messages":[{"role":"assistant","content":"x"},{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[1]"}}]},{"role":"tool","content":"ok","tool_call_id":"c"}]})"},
      // A role the neutral model does not know travels whole; only chat roles are written.
      {R"({"messages":[{"role":"function","name":"f","extra":1},{"role":"Tool","content":"t"}]})",
       "[]",
       R"([["raw",{"role":"function","name":"f","extra":1}],["raw",{"role":"Tool","content":"t"}]])",
       R"({"messages":[{"role":"function","name":"f","extra":1,"content":""}]})",
       // The added "content" takes the place of the message reader's named key.
       false},
      // Other keys of a message are its extensions; only "reasoning_content" is written again.
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://i","detail":"low"}}],"x":1,"reasoning_content":"u"},{"role":"tool","content":null,"x":2}]})",
       "[]",
       R"([["message","user",[{"type":"image","url":"https://i"}],{"reasoning_content":"u","x":1}],["result","",[],{"x":2}]])",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://i"}}],"reasoning_content":"u"},{"role":"tool","content":"","tool_call_id":""}]})"},
      // A user message between two calls ends the first turn; the second starts a new one.
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"1"}}]},{"role":"user","content":"wait"},{"role":"assistant","tool_calls":[{"id":"b","function":{"name":"g"}}]}]})",
       "[]",
       R"([["call","a","f",1,{}],["message","user",[{"type":"text","text":"wait"}],{}],["call","b","g",null,{}]])",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"1"}}]},{"role":"user","content":"wait"},{"role":"assistant","content":"","tool_calls":[{"id":"b","type":"function","function":{"name":"g","arguments":""}}]}]})"},
  };
  for (const auto& c : cases) {
    // A message in a form the direct reader declines, such as one with an unknown role, is read
    // through its record within the same decode, so the table crosses both routes without naming
    // them.
    auto request = openai_chat::request::decode_request(j(c.body));
    // A failed assertion leaves the test function, so the cases after it do not run; the body in
    // the message tells which one stopped it.
    ASSERT_TRUE(request) << c.body << ": " << request.error().message();
    EXPECT_EQ(compact(blocks_json(request->system)), c.system) << c.body;
    EXPECT_EQ(compact(describe(request->messages)), c.messages) << c.body;
    // This must hold before the second round means anything: the text decoded again below is the
    // expected one from the table, not the encoder's own output.
    EXPECT_EQ(encoded(*request), c.again) << c.body;
    // What the encoder writes decodes to a request that is written the same way again.
    auto again = openai_chat::request::decode_request(j(c.again));
    ASSERT_TRUE(again) << c.again;
    // The second decode has to succeed for every case; only the text comparison is skipped. In the
    // one unstable case the raw message gains "content" at its end, and reading it again through
    // the record puts that key elsewhere, which a comparison of strings would report.
    if (c.stable) {
      EXPECT_EQ(encoded(*again), c.again);
    }
    // The decoder takes its body by value and moves it into the request after the last read from
    // it, so the text is parsed afresh here to have something to compare with.
    EXPECT_EQ(request->raw_body, j(c.body));
    EXPECT_EQ(request->source_api_type, ApiType::OpenAiChat);
  }
}

// Covers the members beside the messages: which of two competing limits wins, which tools survive,
// and what is written again.
TEST(OpenAiChatRequestTest, RequestSettings) {
  auto request = openai_chat::request::decode_request(j(R"({"model":"m","stream":true,
      "temperature":0.5,"top_p":1,"max_tokens":100,"max_completion_tokens":50,"n":2,
      "tools":[{"type":"function","function":{"name":" f ","parameters":{}}},
               {"type":"function","function":{"name":" "}},{"type":"web_search"},"x"],
      "tool_choice":{"type":"function","function":{"name":"f"}},"messages":[]})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->model, "m");
  EXPECT_TRUE(request->stream);
  // "max_completion_tokens" wins over "max_tokens" whenever both are given, whichever is larger:
  // 50 is kept here and 100 dropped.
  EXPECT_EQ(request->max_output_tokens, 50u);
  // Of four entries one is left: a blank name, a type other than "function" and a bare string are
  // each skipped without failing the request.
  ASSERT_EQ(request->tools.size(), 1u);
  // The name is trimmed, from " f " to "f", which also makes it equal to the name in
  // "tool_choice".
  EXPECT_EQ(request->tools[0].name, "f");
  EXPECT_TRUE(request->hosted_tools.empty());
  EXPECT_EQ(request->tool_choice, ToolChoice::function("f"));
  // Some values change form on the way: "top_p" 1 returns as 1.0, and the empty "parameters" gain
  // an object type and empty "properties". The unread "n" is not written, though it stays in the
  // raw body.
  EXPECT_EQ(
      encoded(*request),
      R"({"model":"m","stream":true,"temperature":0.5,"top_p":1.0,"max_completion_tokens":50,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"messages":[]})");

  // A body without "messages" is still a readable request, with an empty conversation. With
  // "max_completion_tokens" absent, the older limit is used.
  auto plain = openai_chat::request::decode_request(j(R"({"max_tokens":100,"stream":false})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->max_output_tokens, 100u);
  EXPECT_FALSE(plain->stream);
  // An absent model stays unset rather than becoming an empty string, since the encoder writes
  // "model" whenever the optional holds a value.
  EXPECT_EQ(plain->model, std::nullopt);
}

TEST(OpenAiChatRequestTest, ReasoningEffortReachesTheUpstream) {
  struct Case {
    std::optional<std::string> effort;  // none: no reasoning settings at all
    std::string_view written;
  } cases[] = {
      {"high", R"({"max_completion_tokens":9,"reasoning_effort":"high","messages":[]})"},
      {"minimal", R"({"max_completion_tokens":9,"reasoning_effort":"minimal","messages":[]})"},
      {"xhigh", R"({"max_completion_tokens":9,"reasoning_effort":"xhigh","messages":[]})"},
      // Only the efforts the API takes, exactly as it spells them.
      {"High", R"({"max_completion_tokens":9,"messages":[]})"},
      {" low", R"({"max_completion_tokens":9,"messages":[]})"},
      {"", R"({"max_completion_tokens":9,"messages":[]})"},
      {std::nullopt, R"({"max_completion_tokens":9,"messages":[]})"},
  };
  for (const auto& c : cases) {
    BridgeRequest request;
    // The limit is there to fix the place of the effort: it has to come after
    // "max_completion_tokens" and before "messages".
    request.max_output_tokens = 9;
    if (c.effort) {
      // Without an effort the settings stay unset, which is a different state from settings
      // holding an empty effort; both must leave the key out.
      request.reasoning = ReasoningSettings{};
      request.reasoning->effort = c.effort;
    }
    EXPECT_EQ(encoded(request), c.written) << c.effort.value_or("(no settings)");
  }
  // A thinking budget without an effort names no effort.
  BridgeRequest budget;
  budget.reasoning = ReasoningSettings{};
  budget.reasoning->budget_tokens = 2048;
  // The smallest body the encoder writes: unset optionals, a false "stream" and empty lists leave
  // no key, but "messages" is written even when empty.
  EXPECT_EQ(encoded(budget), R"({"messages":[]})");

  // A Responses client's effort arrives whole.
  auto responses = openai_responses::request::decode_request(
      j(R"({"model":"m","input":"hi","reasoning":{"effort":"low","summary":"auto"}})"));
  ASSERT_TRUE(responses);
  // The encoder writes only the effort out of the reasoning settings, so "summary" has no
  // counterpart here. The input arrives as a user message with one text block, which is written as
  // a plain string instead of a list of parts.
  EXPECT_EQ(
      encoded(*responses),
      R"({"model":"m","reasoning_effort":"low","messages":[{"role":"user","content":"hi"}]})");
}

// A hosted tool cannot be named in the chat body this encoder writes, so that mode falls back to
// "auto". A function choice keeps its object form even with an empty name.
TEST(OpenAiChatRequestTest, ToolChoiceWrittenForEveryMode) {
  struct Case {
    ToolChoice choice;
    std::string_view written;
  } cases[] = {
      {ToolChoice::automatic(), R"("auto")"},
      {ToolChoice::none(), R"("none")"},
      {ToolChoice::required(), R"("required")"},
      {ToolChoice::function(""), R"({"type":"function","function":{"name":""}})"},
      {ToolChoice::hosted_tool(HostedToolKind::WebSearch), R"("auto")"},
  };
  for (const auto& c : cases) {
    BridgeRequest request;
    request.tool_choice = c.choice;
    // Written even without tools.
    EXPECT_EQ(encoded(request),
              R"({"tool_choice":)" + std::string(c.written) + R"(,"messages":[]})");
  }
}

TEST(OpenAiChatRequestTest, EncodesNeutralItemsOfOtherKinds) {
  BridgeRequest request;
  // Only the effort of these settings reaches the body; the budget of 1000 has no key of its own
  // there.
  request.reasoning = ReasoningSettings{1000, "high", {}, true};
  // Two system blocks cannot collapse to a plain string, so the leading system message must carry
  // parts, the image as a data URL built from its media type and data.
  request.system = {TextBlock{"s"}, ImageBlock{"image/png", std::nullopt, "AA", {}}};
  // The items follow each other so that state carries over. The message with only a reasoning
  // block has nothing left to write, and the reasoning item is skipped without closing a turn. The
  // first call then opens a turn that "after", "unk" and the second call join; the nested call
  // block and the blank unknown string are dropped. The tool result closes the turn. Of the four
  // raw items only {"role":"user","content":"kept"} passes, as the others have a "type", an
  // unknown role or no object form.
  request.messages = {
      MessageItem{Role::Developer, {TextBlock{"d"}}, "id1", {{"other", 1}}},
      // Blank assistant text without extensions is left out.
      MessageItem{Role::Assistant, {TextBlock{" \n"}}, std::nullopt, {}},
      MessageItem{Role::Assistant, {ReasoningBlock{"r", std::nullopt, {}}}, std::nullopt, {}},
      ReasoningItem{"rs_1", "thinking", std::nullopt, {}},
      ToolCallItem{"c1", "f", Json("{\"raw\":1}"), {}},
      // Assistant content after a call joins the call's turn, as does its reasoning.
      MessageItem{Role::Assistant,
                  {TextBlock{"after"}, ToolCallBlock{"x", "y", nullptr, {}}, UnknownBlock{" "},
                   UnknownBlock{"unk"}},
                  std::nullopt,
                  {{"reasoning_content", "why"}}},
      ToolCallItem{"c2", "g", j(R"({"b":[1,2]})"), {{"reasoning_content", "later"}}},
      ToolResultItem{"c1", {TextBlock{"one"}, TextBlock{"two"}}, {{"x", 1}}, true},
      RawItem{j(R"({"type":"message","role":"user"})")},
      RawItem{j(R"({"role":"critic","content":"c"})")},
      RawItem{j(R"({"role":"user","content":"kept"})")},
      RawItem{j(R"("text")")},
      MessageItem{
          Role::User, {FileBlock{std::nullopt, "a.pdf", std::nullopt, "AA", {}}}, std::nullopt, {}},
  };
  // The first reasoning seen in a turn stays, so "why" is written and "later" is not. Arguments
  // that are already a string are written as they are, without a second layer of quotes. The
  // developer message becomes a system message in its own place, not merged into the leading one,
  // and its id and other extension are not written.
  EXPECT_EQ(
      encoded(request),
      R"({"reasoning_effort":"high","messages":[)"
      R"({"role":"system","content":[{"type":"text","text":"s"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},)"
      R"({"role":"system","content":"d"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"after"},{"type":"text","text":"unk"}],"tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"raw\":1}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{\"b\":[1,2]}"}}],"reasoning_content":"why"},)"
      R"({"role":"tool","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}],"tool_call_id":"c1"},)"
      R"({"role":"user","content":"kept"},)"
      R"({"role":"user","content":[{"type":"file","file":{"filename":"a.pdf","file_data":"AA"}}]}]})");
}

TEST(OpenAiChatRequestTest, ToolResultMediaFollowInAUserMessage) {
  // A tool message holds text only: the images and files of a run of parallel results follow
  // the run, in order, in one user message, before whatever comes next.
  const ImageBlock image{"image/png", std::nullopt, "AA", {}};
  const FileBlock file{std::nullopt, "a.pdf", "https://f", std::nullopt, {}};
  BridgeRequest request;
  // The first result sends out the turn of c1 and c2 and holds back its image; the second adds its
  // file to the held media. The call c3 ends the run, so both go out in a user message before it.
  // The last image has no item after it and depends on the final flush.
  request.messages = {
      ToolCallItem{"c1", "f", Json::object(), {}},
      ToolCallItem{"c2", "f", Json::object(), {}},
      ToolResultItem{"c1", {TextBlock{"shot"}, image}, {}, false},
      ToolResultItem{"c2", {file}, {}, false},
      ToolCallItem{"c3", "f", Json::object(), {}},
      ToolResultItem{"c3", {image, TextBlock{"a"}, TextBlock{"b"}}, {}, false},
  };
  const std::string image_part =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}})";
  // Both calls must sit in one assistant message with their results directly behind it; a user
  // message between the two results would separate the second from its call.
  const std::string calls =
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}])";
  // A result left with no text still gets its tool message, with "" as content, so that c2 is
  // answered. Text beside media keeps its usual form: a lone "shot" is a string, while "a" and "b"
  // stay two parts.
  EXPECT_EQ(
      encoded(request),
      R"({"messages":[{"role":"assistant","content":"",)" + calls + "}," +
          R"({"role":"tool","content":"shot","tool_call_id":"c1"},)"
          R"({"role":"tool","content":"","tool_call_id":"c2"},)"
          R"({"role":"user","content":[)" +
          image_part +
          R"(,{"type":"file","file":{"filename":"a.pdf","file_data":"https://f"}}]},)"
          R"({"role":"assistant","content":"","tool_calls":[{"id":"c3","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
          R"({"role":"tool","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"tool_call_id":"c3"},)"
          R"({"role":"user","content":[)" +
          image_part + "]}]}");
}

// The direct reader only declines these bodies; the request is then read again through the record,
// and that reading supplies the error. A partly filled request from the first attempt is
// discarded.
TEST(OpenAiChatRequestTest, UnreadableBodiesAreInvalidRequests) {
  for (std::string_view body :
       {R"("text")", "[]", R"({"messages":{}})", R"({"messages":[{"content":"no role"}]})",
        R"({"max_tokens":-1})", R"({"stream":"yes"})"}) {
    auto request = openai_chat::request::decode_request(j(body));
    // Stops before error() is called on a result that holds a request, which would be undefined
    // behavior.
    ASSERT_FALSE(request) << body;
    EXPECT_EQ(request.error().kind(), BridgeError::Kind::InvalidRequest) << body;
    // Only the prefix is fixed, so the reader's own wording after it can change without breaking
    // the test.
    EXPECT_TRUE(request.error().message().starts_with("invalid request: ")) << body;
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai_chat
