/*
 * Pins the JSON form of blocks, usage counts and finish reasons, the exact role texts, the error
 * prefixes, and the stream helpers that turn blocks and arguments text into events. JSON results
 * are mostly compared as compact text, so the order of members counts as much as their values.
 * Each stream test that needs state builds its own StreamState, and its calls build on what
 * earlier ones stored, so their order matters. Table-driven tests run one loop over cases that
 * pair an input with its full expected output.
 */
#include "qb-ai-api-bridge/neutral/model.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::neutral {
namespace {

using wire::testing::compact;
using wire::testing::j;

TEST(ContentBlockTest, SerializesEachKindInItsMemberOrder) {
  ImageBlock url_only;
  url_only.url = "https://x/i.png";
  ImageBlock with_extensions;
  with_extensions.media_type = "image/png";
  with_extensions.data = "AAAA";
  // Given as b then a but expected as a then b, since Extensions is a map ordered by key. Members
  // of raw values and arguments keep the order they came in, as the cases with "z" before "a"
  // show.
  with_extensions.extensions = {{"b", 2}, {"a", 1}};
  FileBlock file;
  file.filename = "a.pdf";
  file.media_type = "application/pdf";
  file.url = "u";
  // Empty content and a false is_error are both left out, so only the type and the call id remain.
  ToolResultBlock bare;
  bare.tool_call_id = "c1";
  ToolResultBlock failed;
  failed.tool_call_id = "c2";
  failed.is_error = true;
  // Nested blocks are written by the same rules as outer ones, each with its own "type".
  failed.content = {TextBlock{"x"}, UnknownBlock{j("[1]")}};
  ReasoningBlock sealed;
  sealed.encrypted = "sig";
  struct Case {
    ContentBlock block;
    std::string_view bytes;
  } cases[] = {
      {TextBlock{""}, R"({"type":"text","text":""})"},
      {url_only, R"({"type":"image","url":"https://x/i.png"})"},
      {with_extensions,
       R"({"type":"image","mediaType":"image/png","data":"AAAA","extensions":{"a":1,"b":2}})"},
      {file, R"({"type":"file","mediaType":"application/pdf","filename":"a.pdf","url":"u"})"},
      {ToolCallBlock{"t", "f", nullptr, {}},
       R"({"type":"tool_call","id":"t","name":"f","arguments":null})"},
      {ToolCallBlock{"t", "f", j(R"({"z":1,"a":[2]})"), {{"k", "v"}}},
       R"({"type":"tool_call","id":"t","name":"f","arguments":{"z":1,"a":[2]},"extensions":{"k":"v"}})"},
      {bare, R"({"type":"tool_result","toolCallId":"c1"})"},
      {failed,
       R"({"type":"tool_result","toolCallId":"c2","content":[{"type":"text","text":"x"},{"type":"unknown","raw":[1]}],"isError":true})"},
      {sealed, R"({"type":"reasoning","encrypted":"sig"})"},
      {UnknownBlock{j(R"({"b":1,"a":2})")}, R"({"type":"unknown","raw":{"b":1,"a":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(serialize(c.block)), c.bytes);
}

TEST(UsageTest, WritesOnlyPresentCountsInOrder) {
  EXPECT_EQ(compact(serialize(Usage{})), "{}");
  EXPECT_EQ(compact(serialize(Usage{std::nullopt, 3, std::nullopt})), R"({"outputTokens":3})");
  EXPECT_EQ(compact(serialize(Usage{1, 2, 3})),
            R"({"inputTokens":1,"outputTokens":2,"totalTokens":3})");
}

TEST(FinishReasonTest, ReadsTheWireStringOrTheOneKeyForm) {
  for (auto reason : {FinishReason::Stop, FinishReason::Length, FinishReason::ToolCall,
                      FinishReason::ContentFilter, FinishReason::Error, FinishReason::Unknown}) {
    // The result is an expected, which equals a plain reason only when it holds a value, so a
    // failed read fails here too.
    EXPECT_EQ(deserialize_finish_reason(serialize(reason)), reason);
  }
  EXPECT_EQ(compact(serialize(FinishReason::ContentFilter)), R"("content_filter")");
  EXPECT_EQ(deserialize_finish_reason(j(R"({"length":null})")), FinishReason::Length);
  // In turn: wrong case, a trailing blank, a number, two keys, a bare null, and one key whose
  // value is not null.
  for (std::string_view bad : {R"("Tool_call")", R"("stop ")", "2",
                               R"({"length":null,"stop":null})", "null", R"({"length":1})"}) {
    EXPECT_FALSE(deserialize_finish_reason(j(bad))) << bad;
  }
  // The whole message is compared, so adding, renaming or reordering a reason changes this text.
  EXPECT_EQ(deserialize_finish_reason(j(R"("Stop")")).error(),
            "unknown variant `Stop`, expected one of `stop`, `length`, `tool_call`, "
            "`content_filter`, `error`, `unknown`");
}

TEST(RoleTest, ParsesOnlyTheFiveExactNames) {
  EXPECT_EQ(parse_role("developer"), Role::Developer);
  EXPECT_EQ(parse_role("tool"), Role::Tool);
  EXPECT_EQ(parse_role("Assistant"), std::nullopt);
  EXPECT_EQ(parse_role(" user"), std::nullopt);
  EXPECT_EQ(parse_role("function"), std::nullopt);
  EXPECT_EQ(role_text(Role::Assistant), "assistant");
  EXPECT_EQ(api_type_text(ApiType::OpenAiChat), "openai-chat");
}

TEST(StreamStateTest, MarksOnceAndCountsOnlyTrueAsAMark) {
  StreamState state;
  EXPECT_TRUE(state.mark_once("k"));
  EXPECT_FALSE(state.mark_once("k"));
  // The string "true" is not the boolean true, so the key still counts as unmarked; marking then
  // overwrites the string with true.
  state.insert("s", "true");
  EXPECT_TRUE(state.mark_once("s"));
  EXPECT_EQ(*state.get("s"), Json(true));
  state.insert("f", false);
  EXPECT_TRUE(state.mark_once("f"));
  // insert hands back the value it replaced: none for a new key, then 4 when -1 takes its place.
  EXPECT_EQ(state.insert("n", 4), std::nullopt);
  EXPECT_EQ(state.insert("n", -1), Json(4));
  // A negative number is no index, yet it stays stored, as the removal that returns -1 shows.
  EXPECT_EQ(state.index("n"), std::nullopt);
  EXPECT_EQ(state.remove("n"), Json(-1));
  EXPECT_EQ(state.get("n"), nullptr);
}

TEST(StreamHelpersTest, OutputIndexesCountUpFromTheStoredCounter) {
  StreamState state;
  EXPECT_EQ(stream::next_output_index(state), 0u);
  EXPECT_EQ(stream::next_output_index(state), 1u);
  state.insert("nextIndex", "7");  // not a count: starts again from 0
  EXPECT_EQ(stream::next_output_index(state), 0u);
  // A stored count is handed out as it is and the next one is stored: 5 is returned and 6 stays
  // behind.
  state.insert("nextIndex", 5);
  EXPECT_EQ(stream::next_output_index(state), 5u);
  EXPECT_EQ(*state.get("nextIndex"), Json(6));
}

TEST(StreamHelpersTest, ResponseStartIsAppendedOncePerStream) {
  StreamState state;
  std::vector<BridgeStreamEvent> events;
  stream::push_response_start(events, state, "r1", "m");
  // The first call wins: a later one adds nothing, even with a different id.
  stream::push_response_start(events, state, "r2", std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ResponseStart>(events[0]), (ResponseStart{"r1", "m", {}}));
  // The once-only mark lives in the state under this key, so resetting it to false lets one more
  // start through, here without id or model.
  state.insert("response_start", false);
  stream::push_response_start(events, state, std::nullopt, std::nullopt);
  EXPECT_EQ(events.size(), 2u);
}

TEST(StreamHelpersTest, BlockEventsCarryAtMostOneWholeDelta) {
  ReasoningBlock reasoning;
  reasoning.text = "think";
  ReasoningBlock empty_reasoning;
  empty_reasoning.encrypted = "sig";
  struct Case {
    ContentBlock block;
    // None where the block has no text to send: empty text, reasoning with only encrypted data, or
    // an unknown block.
    std::optional<BridgeStreamEvent> delta;
  } cases[] = {
      {TextBlock{"hi"}, TextDelta{7, "hi"}},
      {TextBlock{""}, std::nullopt},
      {reasoning, ReasoningDelta{7, "think"}},
      {empty_reasoning, std::nullopt},
      {ToolCallBlock{"c", "f", j(R"({"a": [1, 2]})"), {}},
       ToolCallDelta{"f", "c", R"({"a":[1,2]})"}},
      {ToolCallBlock{"c", "f", "{\"raw\"", {}}, ToolCallDelta{"f", "c", "{\"raw\""}},
      {ToolCallBlock{"c", "f", nullptr, {}}, ToolCallDelta{"f", "c", ""}},
      {UnknownBlock{1}, std::nullopt},
  };
  // Start and stop both carry the whole block at index 7. Tool call deltas have no index and are
  // tied to their call by id; string arguments pass through unquoted even when they are unfinished
  // JSON, and null becomes empty text.
  for (const auto& c : cases) {
    std::vector<BridgeStreamEvent> events;
    stream::push_block_events(events, 7, c.block);
    std::vector<BridgeStreamEvent> want{ContentBlockStart{7, c.block}};
    if (c.delta) want.push_back(*c.delta);
    want.push_back(ContentBlockStop{7, c.block});
    EXPECT_EQ(events, want) << compact(serialize(c.block));
  }
}

TEST(StreamHelpersTest, ArgumentsTextReadAsAValueAndAsAnObject) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> parsed;  // compact JSON; none when it does not parse
    std::string_view object;
  } cases[] = {
      {R"({"q":"x"})", R"({"q":"x"})", R"({"q":"x"})"},
      // White space around the value, also Unicode white space, is no part of it.
      {" \n{\"a\":1}\u00a0 ", R"({"a":1})", R"({"a":1})"},
      {"", std::nullopt, "{}"},
      {" \t\u3000", std::nullopt, "{}"},
      {"not json", std::nullopt, R"({"value":"not json"})"},
      {R"({"a":)", std::nullopt, R"({"value":"{\"a\":"})"},
      {"{} {}", std::nullopt, R"({"value":"{} {}"})"},
      // JSON that is no object is kept as its text where an object is needed.
      {"[1, 2]", "[1,2]", R"({"value":"[1, 2]"})"},
      {"null", "null", R"({"value":"null"})"},
      {R"("s")", R"("s")", R"({"value":"\"s\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = stream::parse_arguments(c.text);
    // Keeps a failed parse apart from a parsed null: "not json" gives none, while "null" gives the
    // value null.
    EXPECT_EQ(parsed ? std::optional<std::string>(compact(*parsed)) : std::nullopt, c.parsed);
    EXPECT_EQ(compact(stream::text_arguments_object(c.text)), c.object);
  }
  // A value already read: an object stays, anything else goes through its arguments text.
  EXPECT_EQ(compact(stream::arguments_object(j(R"({"b":[1]})"))), R"({"b":[1]})");
  // Null counts as empty arguments text and so becomes an empty object, unlike the text "null"
  // above, which is wrapped under "value".
  EXPECT_EQ(compact(stream::arguments_object(nullptr)), "{}");
  // A string stands for its own content, so one holding an object's JSON is parsed, while "oops"
  // is wrapped.
  EXPECT_EQ(compact(stream::arguments_object(Json("{\"c\":2}"))), R"({"c":2})");
  EXPECT_EQ(compact(stream::arguments_object(Json("oops"))), R"({"value":"oops"})");
  EXPECT_EQ(compact(stream::arguments_object(j("[1]"))), R"({"value":"[1]"})");
}

TEST(BridgeErrorTest, PutsTheKindsPrefixBeforeTheMessage) {
  struct Case {
    BridgeError::Kind kind;
    std::string_view text;
  } cases[] = {
      {BridgeError::Kind::UnsupportedProtocol, "unsupported protocol: m"},
      {BridgeError::Kind::InvalidRequest, "invalid request: m"},
      {BridgeError::Kind::InvalidResponse, "invalid response: m"},
      {BridgeError::Kind::ConversionFailed, "conversion failed: m"},
      {BridgeError::Kind::AdapterFailed, "adapter failed: m"},
  };
  for (const auto& c : cases) {
    // The prefixes differ in length, so detail must cut each at its own end to give back just "m".
    BridgeError error(c.kind, "m");
    EXPECT_EQ(error.message(), c.text);
    EXPECT_EQ(error.detail(), "m");
    EXPECT_EQ(error.kind(), c.kind);
  }
}

}  // namespace
}  // namespace qb::api_bridge::neutral
