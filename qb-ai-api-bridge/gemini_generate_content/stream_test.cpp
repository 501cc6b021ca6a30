#include "qb-ai-api-bridge/gemini_generate_content/stream.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/gemini_generate_content/test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;
using testing::event_lines;
using wire::testing::compact;
using wire::testing::j;

// Each chunk decoded in turn on one state; one block of lines per chunk, separated by "--".
std::string decode_all(std::initializer_list<std::string_view> chunks) {
  StreamState state;
  std::string out;
  for (auto chunk : chunks) {
    auto events = stream::decode_stream_event(j(chunk), state);
    out += events ? event_lines(*events) : "error: " + events.error().message() + "\n";
    out += "--\n";
  }
  return out;
}

TEST(GeminiStreamDecodeTest, ThoughtTextCallText) {
  EXPECT_EQ(
      decode_all({
          R"({"responseId":"r","modelVersion":"m","candidates":[{"content":{"parts":[{"thought":true,"text":"T1","thoughtSignature":"s"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"X"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"Y"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})",
      }),
      "ResponseStart \"r\" \"m\"\n"
      "MessageStart assistant gemini-message-0\n"
      "ContentBlockStart 0 {\"type\":\"reasoning\",\"encrypted\":\"s\"}\n"
      "ReasoningDelta 0 \"T1\"\n"
      "--\n"
      "ContentBlockStop 0\n"
      "ContentBlockStart 1 {\"type\":\"text\",\"text\":\"\"}\n"
      "TextDelta 1 \"X\"\n"
      "--\n"
      "ContentBlockStop 1\n"
      "ContentBlockStart 2 "
      "{\"type\":\"tool_call\",\"id\":\"f\",\"name\":\"f\",\"arguments\":{\"a\":1}}\n"
      "ToolCallDelta \"f\" \"f\" \"{\\\"a\\\":1}\"\n"
      "ContentBlockStop 2 "
      "{\"type\":\"tool_call\",\"id\":\"f\",\"name\":\"f\",\"arguments\":{\"a\":1}}\n"
      "--\n"
      // Text after the call keeps flowing; STOP after a call of the stream is tool_call.
      "ContentBlockStart 3 {\"type\":\"text\",\"text\":\"\"}\n"
      "TextDelta 3 \"Y\"\n"
      "ContentBlockStop 3\n"
      "Finish tool_call {\"inputTokens\":3,\"outputTokens\":4,\"totalTokens\":7}\n"
      "Done {\"inputTokens\":3,\"outputTokens\":4,\"totalTokens\":7}\n"
      "--\n");
}

TEST(GeminiStreamDecodeTest, EdgeCases) {
  struct Case {
    std::initializer_list<std::string_view> chunks;
    std::string_view events;
  } cases[] = {
      // Empty candidates: only the start; a missing array fails but the start stays sent.
      {{R"({"candidates":[]})", R"({"usageMetadata":{}})", R"({"candidates":[]})"},
       "ResponseStart - -\n--\nerror: invalid response: Gemini response missing "
       "candidates\n--\n--\n"},
      // A failure after text began is an Error carrying the API's error object; "error" beside
      // candidates is no failure.
      {{R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
        R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})",
        R"({"error":{"code":500}})", R"({"error":"x"})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"text\",\"text\":\"\"}\nTextDelta 0 \"a\"\n--\n"
       "Error \"overloaded\"\n--\nError \"upstream stream error\"\n--\n"
       "error: invalid response: Gemini response missing candidates\n--\n"},
      // Text continues its block over chunks; an empty text neither writes nor closes.
      {{R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"a"}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":""},{"thought":true,"text":"b"}]}}]})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"reasoning\"}\nReasoningDelta 0 \"a\"\n--\n"
       "ReasoningDelta 0 \"b\"\n--\n"},
      // Only a later candidate finishes: Finish without a reason; counts of the wrong type are
      // absent.
      {{R"({"candidates":[{"content":{"parts":[{"text":"x"}]}},{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10.0}})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"text\",\"text\":\"\"}\nTextDelta 0 \"x\"\n"
       "ContentBlockStop 0\nFinish - {}\nDone {}\n--\n"},
      {{R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL"}]})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\nFinish error -\nDone -\n--\n"},
      {{R"({"candidates":[{"finishReason":null}],"usageMetadata":"x"})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\nFinish - {}\nDone {}\n--\n"},
      // A second chunk with a finish reason (trailing usage) finishes again but the stream ends
      // once.
      {{R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})",
        R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":5}})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"text\",\"text\":\"\"}\nTextDelta 0 \"a\"\n"
       "ContentBlockStop 0\nFinish stop -\nDone -\n--\n"
       "Finish stop {\"totalTokens\":5}\n--\n"},
      // Text open at 0 and reasoning starting; a thought with only a signature is a whole block.
      {{R"({"candidates":[{"content":{"parts":[{"text":"t"},{"thought":true,"text":"r"},{"thought":true,"thoughtSignature":"sig"},{"text":"u"}]},"finishReason":"MAX_TOKENS"}]})"},
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"text\",\"text\":\"\"}\nTextDelta 0 \"t\"\n"
       "ContentBlockStop 0\nContentBlockStart 1 {\"type\":\"reasoning\"}\nReasoningDelta 1 \"r\"\n"
       "ContentBlockStop 1\nContentBlockStart 2 {\"type\":\"reasoning\",\"encrypted\":\"sig\"}\n"
       "ContentBlockStop 2 {\"type\":\"reasoning\",\"encrypted\":\"sig\"}\n"
       "ContentBlockStart 3 {\"type\":\"text\",\"text\":\"\"}\nTextDelta 3 \"u\"\nContentBlockStop "
       "3\n"
       "Finish length -\nDone -\n--\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.chunks), c.events) << *c.chunks.begin();
}

TEST(GeminiStreamDecodeTest, CallsWithoutIdsGetDistinctIdsAcrossChunks) {
  StreamState state;
  std::vector<std::string> ids;
  for (
      std::string_view chunk : {
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls","args":{}}},{"functionCall":{"name":"ls","args":{"d":"a"}}}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls"}},{"functionCall":{"id":"x","name":"ls"}}]}}]})",
      }) {
    auto events = stream::decode_stream_event(j(chunk), state);
    ASSERT_TRUE(events);
    for (const auto& e : *events) {
      if (const auto* d = std::get_if<ToolCallDelta>(&e)) ids.push_back(d->id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ls", "ls_2", "ls_3", "x"}));
}

// Each batch encoded in turn on one state; one line per frame, batches separated by "--".
std::string encode_all(std::initializer_list<std::vector<BridgeStreamEvent>> batches) {
  StreamState state;
  std::string out;
  for (const auto& batch : batches) {
    for (const auto& frame : stream::encode_events(batch, state)) {
      out += (frame.event ? *frame.event + " " : "") + compact(frame.data) + "\n";
    }
    out += "--\n";
  }
  return out;
}

// A call goes out whole at its block's stop, between the text around it, with the thought
// signature its start carried.
TEST(GeminiStreamEncodeTest, ReasoningTextCallAndFinish) {
  Usage usage{3, 4, 7};
  EXPECT_EQ(
      encode_all({
          {ResponseStart{"r", "m", {}}, MessageStart{Role::Assistant, "msg", {}},
           ContentBlockStart{0, ReasoningBlock{{}, "sig", {}}}, ReasoningDelta{0, "R"},
           ContentBlockStop{0, {}}},
          {ContentBlockStart{1, TextBlock{}}, TextDelta{1, ""}, TextDelta{1, "X"}},
          // The call's signature goes to the client, which sends it back with the call.
          {ContentBlockStart{2, ToolCallBlock{"F", "find", nullptr, {{"thoughtSignature", "s"}}}},
           ToolCallDelta{"find", "F", R"({"q":)"}, ToolCallDelta{{}, "F", R"("a"})"},
           ContentBlockStop{2, ToolCallBlock{"F", "find", j(R"({"q":"ignored"})"), {}}},
           TextDelta{3, "after"}},
          {Finish{FinishReason::ToolCall, usage, {}}, Done{usage, {}}},
      }),
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"R","thought":true}]}}]}
--
{"candidates":[{"content":{"role":"model","parts":[{"text":"X"}]}}]}
--
{"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"F","name":"find","args":{"q":"a"}},"thoughtSignature":"s"}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"text":"after"}]}}]}
--
{"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}}
--
)");
}

TEST(GeminiStreamEncodeTest, EdgeCases) {
  struct Case {
    std::initializer_list<std::vector<BridgeStreamEvent>> batches;
    std::string_view frames;
  } cases[] = {
      // A finish without a reason waits for the end, which gives STOP with the calls still held
      // and the usage.
      {{{Finish{}}, {Done{}}}, "--\n{\"candidates\":[{\"finishReason\":\"STOP\"}]}\n--\n"},
      {{{ToolCallDelta{"f", "c1", "{}"}}, {Done{Usage{1, 2, 3}, {}}}},
       "--\n{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"id\":"
       "\"c1\",\"name\":\"f\",\"args\":{}},\"thoughtSignature\":\"skip_thought_signature_"
       "validator\"}]},\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":1,"
       "\"candidatesTokenCount\":2,\"totalTokenCount\":3}}\n--\n"},
      // A stopped call goes out at its stop, its arguments from the stop when no fragment came;
      // calls never stopped come out with the finish in first-seen order; a call known only
      // from its start has {} as args; args that are no object are wrapped; a signature from
      // the start or the stop goes back, the placeholder stands in for none.
      {{{ContentBlockStart{0, ToolCallBlock{"B", "b", nullptr, {}}}, ToolCallDelta{"a", "A", "[1]"},
         ContentBlockStop{1, ToolCallBlock{"C", "c", j(R"({"k":1})"), {}}},
         ContentBlockStop{2, ToolCallBlock{"D", "d", R"({"s":2})", {{"thoughtSignature", "sd"}}}},
         Finish{FinishReason::Stop, {}, {}}}},
       R"({"candidates":[{"content":{"role":"model","parts":[)"
       R"({"functionCall":{"id":"C","name":"c","args":{"k":1}},"thoughtSignature":"skip_thought_signature_validator"}]}}]})"
       "\n"
       R"({"candidates":[{"content":{"role":"model","parts":[)"
       R"({"functionCall":{"id":"D","name":"d","args":{"s":2}},"thoughtSignature":"sd"}]}}]})"
       "\n"
       R"({"candidates":[{"content":{"role":"model","parts":[)"
       R"({"functionCall":{"id":"B","name":"b","args":{}},"thoughtSignature":"skip_thought_signature_validator"},)"
       R"({"functionCall":{"id":"A","name":"a","args":{"value":"[1]"}},"thoughtSignature":"skip_thought_signature_validator"}]},"finishReason":"STOP"}]})"
       "\n--\n"},
      // A call stopped in a later batch still goes out at its stop, once; a stop of a call
      // that went out already sends nothing more.
      {{{ContentBlockStart{0, ToolCallBlock{"E", "e", nullptr, {{"thought_signature", "se"}}}},
         ToolCallDelta{{}, "E", R"({"x":1})"}},
        {ContentBlockStop{0, ToolCallBlock{"E", "e", nullptr, {}}}, TextDelta{1, "t"},
         ToolCallDelta{{}, "E", "}"}, ContentBlockStop{0, ToolCallBlock{"E", "e", nullptr, {}}}},
        {Finish{FinishReason::Stop, {}, {}}}},
       R"(--
{"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"E","name":"e","args":{"x":1}},"thoughtSignature":"se"}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"text":"t"}]}}]}
--
{"candidates":[{"finishReason":"STOP"}]}
--
)"},
      // A stop without its block ends the call its index started; a text block's stop and a
      // stop at an index no call started end none.
      {{{ContentBlockStart{3, ToolCallBlock{"G", "g", nullptr, {{"thoughtSignature", "sg"}}}},
         ToolCallDelta{{}, "G", "{}"}, ContentBlockStop{7, {}}, ContentBlockStop{3, TextBlock{}},
         ContentBlockStop{3, {}}, TextDelta{4, "after"}, ContentBlockStop{3, {}}}},
       R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"G","name":"g","args":{}},"thoughtSignature":"sg"}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"text":"after"}]}}]}
--
)"},
      // Usage once: with the finish when it carries it, else in a chunk of its own at the end;
      // calls still pending at the end get a chunk of their own.
      {{{Finish{FinishReason::Length, {}, {}}, ToolCallDelta{"late", "L", ""},
         Done{Usage{{}, {}, 9}, {}}, Done{Usage{1, 1, 2}, {}}}},
       "{\"candidates\":[{\"finishReason\":\"MAX_TOKENS\"}]}\n"
       "{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"id\":"
       "\"L\",\"name\":\"late\",\"args\":{}},\"thoughtSignature\":\"skip_thought_signature_"
       "validator\"}]}}]}\n"
       "{\"candidates\":[{}],\"usageMetadata\":{\"totalTokenCount\":9}}\n--\n"},
      {{{Finish{FinishReason::ContentFilter, Usage{1, {}, {}}, {}}, Done{Usage{1, 2, 3}, {}}}},
       "{\"candidates\":[{\"finishReason\":\"SAFETY\"}],\"usageMetadata\":{\"promptTokenCount\":1}}"
       "\n--\n"},
      // An upstream error reaches the client as an error chunk.
      {{{ResponseStart{}, Raw{j("{}"), {}}, Error{"upstream overloaded", j(R"({"code":529})")}}},
       "{\"error\":{\"code\":500,\"message\":\"upstream "
       "overloaded\",\"status\":\"INTERNAL\"}}\n--\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_all(c.batches), c.frames);
}

TEST(GeminiStreamEncodeTest, CallsWithoutIdsStayApart) {
  // Chat style: each call's first fragment names it; then fragments without a name.
  std::string chat = encode_all(
      {{ToolCallDelta{"read", "", R"({"p":)"}, ToolCallDelta{{}, "", R"("a"})"},
        ToolCallDelta{"read", "", R"({"p":"b"})"}, Finish{FinishReason::ToolCall, {}, {}}}});
  EXPECT_EQ(
      chat,
      R"({"candidates":[{"content":{"role":"model","parts":[)"
      R"({"functionCall":{"id":"function_call","name":"read","args":{"p":"a"}},"thoughtSignature":"skip_thought_signature_validator"},)"
      R"({"functionCall":{"id":"function_call_2","name":"read","args":{"p":"b"}},"thoughtSignature":"skip_thought_signature_validator"}]},"finishReason":"STOP"}]})"
      "\n--\n");
  // Block style: start, named delta, stop per call.
  std::string blocks = encode_all({{ContentBlockStart{0, ToolCallBlock{"", "f", nullptr, {}}},
                                    ToolCallDelta{"f", "", R"({"n":1})"},
                                    ContentBlockStop{0, ToolCallBlock{"", "f", nullptr, {}}},
                                    ContentBlockStart{1, ToolCallBlock{"", "g", nullptr, {}}},
                                    ToolCallDelta{"g", "", R"({"n":2})"},
                                    ContentBlockStop{1, ToolCallBlock{"", "g", nullptr, {}}},
                                    Finish{FinishReason::ToolCall, {}, {}}}});
  EXPECT_NE(blocks.find(R"({"id":"function_call","name":"f","args":{"n":1}})"), std::string::npos)
      << blocks;
  EXPECT_NE(blocks.find(R"({"id":"function_call_2","name":"g","args":{"n":2}})"), std::string::npos)
      << blocks;
}

TEST(GeminiStreamRoundTripTest, DecodedUpstreamEncodesBackToTheSameContent) {
  StreamState upstream;
  StreamState client;
  std::string out;
  for (
      std::string_view chunk : {
          R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"plan"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"Hi"},{"functionCall":{"name":"f","args":{"a":[1]}},"thoughtSignature":"c2ln"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":" there"}]},"finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":5}})",
      }) {
    auto events = stream::decode_stream_event(j(chunk), upstream);
    ASSERT_TRUE(events);
    for (const auto& frame : stream::encode_events(*events, client)) {
      out += compact(frame.data) + "\n";
    }
  }
  EXPECT_EQ(
      out,
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"f","name":"f","args":{"a":[1]}},"thoughtSignature":"c2ln"}]}}]}
{"candidates":[{"content":{"role":"model","parts":[{"text":" there"}]}}]}
{"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":5}}
)");
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
