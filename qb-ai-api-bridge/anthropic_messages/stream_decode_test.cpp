/*
 * Tests the decoder by feeding it upstream events as JSON text and comparing the neutral events,
 * each printed as one short line, with the expected lines. decode_all runs a whole list through
 * one state, so a case can show what an earlier event leaves behind for a later one: a tool's id
 * and name, a signature, the input token count. The last test calls the decoder directly, because
 * it checks the error kind and the state itself.
 */
#include "qb-ai-api-bridge/anthropic_messages/stream_decode.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using anthropic_messages::stream::decode_stream_event;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::MessageStart;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::StreamState;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// One neutral event as a short line, so a table shows what a stream decodes to.
std::string line(const BridgeStreamEvent& event) {
  // Absent usage prints nothing at all, so a finish or done line without " usage=" proves that no
  // usage was carried, as opposed to one with zero counts.
  auto usage = [](const std::optional<Usage>& u) {
    return u ? " usage=" + compact(serialize(*u)) : std::string();
  };
  // The first matching branch is chosen at compile time for each event type. Optional fields print
  // as "-" or are left out, which keeps an absent value apart from an empty one: an error with an
  // empty message prints two spaces before "raw=".
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ResponseStart>) {
          return "response_start id=" + e.id.value_or("-") + " model=" + e.model.value_or("-");
        } else if constexpr (std::is_same_v<E, MessageStart>) {
          return "message_start " + std::string(role_text(e.role)) + " " + e.id;
        } else if constexpr (std::is_same_v<E, ContentBlockStart>) {
          return "start " + std::to_string(e.index) + " " + compact(serialize(e.block));
        } else if constexpr (std::is_same_v<E, TextDelta>) {
          return "text " + std::to_string(e.index) + " " + e.text;
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          return "reasoning " + std::to_string(e.index) + " " + e.text;
        } else if constexpr (std::is_same_v<E, ToolCallDelta>) {
          // A tool-call delta is tied to its call by id and not by a block index, so the line
          // shows the id. Empty arguments leave a trailing space, which the expected lines must
          // have too.
          return "tool " + e.id + " name=" + e.name.value_or("-") + " " + e.arguments;
        } else if constexpr (std::is_same_v<E, ContentBlockStop>) {
          // The block is printed only when the stop carries one, which the decoder does for a
          // thinking block with a stored signature.
          return "stop " + std::to_string(e.index) +
                 (e.block ? " " + compact(serialize(*e.block)) : "");
        } else if constexpr (std::is_same_v<E, Finish>) {
          return "finish " + std::string(e.reason ? finish_reason_text(*e.reason) : "-") +
                 usage(e.usage);
        } else if constexpr (std::is_same_v<E, Done>) {
          return "done" + usage(e.usage);
        } else if constexpr (std::is_same_v<E, Error>) {
          return "error " + e.message + (e.raw ? " raw=" + compact(*e.raw) : "");
        } else {
          // Takes the one kind left, Raw. A new event type without a value member would fail to
          // compile here, a reminder to give it a branch.
          return "raw " + compact(e.value);
        }
      },
      event);
}

// Decodes the events in order with one state, one output line per neutral event.
std::vector<std::string> decode_all(const std::vector<std::string_view>& upstream) {
  // A fresh state for each call keeps the cases of a table independent of each other.
  StreamState state;
  std::vector<std::string> out;
  for (auto event : upstream) {
    auto decoded = decode_stream_event(j(event), state);
    if (!decoded) {
      // A failure becomes a line of its own and the loop goes on, so an unexpected failure shows
      // up in the comparison next to the lines around it.
      out.push_back("failed: " + decoded.error().message());
      continue;
    }
    for (const auto& e : *decoded) out.push_back(line(e));
  }
  return out;
}

using Lines = std::vector<std::string>;

// A full answer from start to end. Twelve upstream events give eleven lines: message_start gives
// two, while the ping and the second message_stop give none. The empty argument fragment still
// gives a delta, since the decoder does not filter empty pieces. The id and name in both tool
// lines come from the start of block 1, because the fragments hold neither.
TEST(AnthropicStreamDecodeTest, TextThenToolCall) {
  EXPECT_EQ(
      decode_all({
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[],"usage":{"input_tokens":3}}})",
          R"({"type":"ping"})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"calc","input":{}}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
          R"({"type":"content_block_stop","index":1})",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})",
          R"({"type":"message_stop"})",
          R"({"type":"message_stop"})",
      }),
      (Lines{
          "response_start id=msg_1 model=claude",
          "message_start assistant msg_1",
          R"(start 0 {"type":"text","text":""})",
          "text 0 Hi",
          "stop 0",
          R"(start 1 {"type":"tool_call","id":"toolu_1","name":"calc","arguments":{}})",
          "tool toolu_1 name=calc ",
          R"(tool toolu_1 name=calc {"a":1})",
          "stop 1",
          // The input count of the start joins the output count of the finish.
          R"(finish tool_call usage={"inputTokens":3,"outputTokens":7,"totalTokens":10})",
          "done",
      }));
}

// Edge cases, each with its own state. The first sends a block start without a block and a delta
// event without a delta; both are accepted and yield nothing, hence the empty list of expected
// lines.
TEST(AnthropicStreamDecodeTest, EventsOneByOne) {
  // In the message_delta case the counts 10 and 90 (read from the cache) make an input of 100, and
  // with 5 out a total of 105. The next finish has only 5 out, and no message_start stored an
  // input count, so it prints neither input nor total: the 100 of the finish before it is not
  // remembered.
  struct Case {
    std::vector<std::string_view> events;
    // A row may have fewer lines than events. In the signature case the first delta is only
    // stored, and the block appears at the first stop of index 0. In the message_start case the
    // content inside the message is dropped, and the second start at index 0 gives nothing because
    // that index has already started.
    Lines lines;
  } cases[] = {
      {{R"({"type":"content_block_start","index":2})",
        R"({"type":"content_block_delta","index":2})"},
       {}},
      {{R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       {R"(error Overloaded raw={"type":"overloaded_error","message":"Overloaded"})"}},
      {{R"({"type":"error","error":{"message":""}})"}, {R"(error  raw={"message":""})"}},
      {{R"({"type":"error","error":{"message":5}})"},
       {R"(error Anthropic stream error raw={"message":5})"}},
      {{R"({"type":"error"})"}, {"error Anthropic stream error"}},
      // the response and message starts come once; without a message the literal id is used
      {{R"({"type":"message_start"})", R"({"type":"message_start","message":{"id":"m2"}})",
        R"({"type":"message_start","message":{"id":"m2"}})"},
       {"response_start id=- model=-", "message_start assistant anthropic_message",
        "message_start assistant m2"}},
      // argument deltas of a block never started, or started without an id
      {{R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{"}})"},
       {"tool tool_call_2 name=- {"}},
      {{R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"","name":""}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta"}})"},
       {R"(start 3 {"type":"tool_call","id":"","name":"","arguments":null})",
        "tool tool_call_3 name=- "}},
      // a later tool block at the same index replaces the id and name
      {{R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"b","name":"g"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"1"}})"},
       {R"(start 0 {"type":"tool_call","id":"a","name":"f","arguments":null})", "tool b name=g 1"}},
      {{R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta"}})"},
       {"reasoning 0 hm", "text 1 "}},
      // a thinking block's signature completes the block at its stop, once
      {{R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":7}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_stop","index":0})"},
       {R"(raw {"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
        R"(raw {"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":7}})",
        "stop 1", R"(stop 0 {"type":"reasoning","encrypted":"s"})", "stop 0"}},
      {{R"({"type":"content_block_stop","index":4})", R"({"type":"content_block_stop","index":4})"},
       {"stop 4", "stop 4"}},
      {{R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})",
        R"({"type":"message_delta","delta":{"stop_reason":null}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":5}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
        R"({"type":"message_delta"})"},
       {"finish content_filter", "finish -",
        R"(finish length usage={"inputTokens":100,"outputTokens":5,"totalTokens":105})",
        R"(finish stop usage={"outputTokens":5})", "finish -"}},
      {{R"({"type":"message_stop","usage":{"input_tokens":1,"output_tokens":2}})"},
       {R"(done usage={"inputTokens":1,"outputTokens":2,"totalTokens":3})"}},
      {{R"({"type":"message_start","message":{"id":"m","content":[{"type":"text","text":"x"}]}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
       {"response_start id=m model=-", "message_start assistant m",
        R"(start 0 {"type":"reasoning","text":"","encrypted":""})"}},
      {{R"({"type":"vendor_event","x":1})", R"({"index":1})"},
       {R"(raw {"type":"vendor_event","x":1})", R"(raw {"index":1})"}},
  };
  for (const auto& c : cases) {
    // Only the first event of a failing case is printed, which is enough to find its row.
    EXPECT_EQ(decode_all(c.events), c.lines) << c.events.front();
  }
}

// The events fail at different depths: the top level is no object, the index is a string or
// negative, a content block has no type, or the message's content is null.
TEST(AnthropicStreamDecodeTest, UnreadableEventsFailAndLeaveTheStateAlone) {
  // One state is shared by all the events, so the check after the loop covers every one of them.
  StreamState state;
  for (std::string_view event :
       {"[]", "\"x\"", "null", R"({"type":"content_block_stop","index":"1"})",
        R"({"type":"content_block_start","index":-1})",
        R"({"type":"content_block_start","index":0,"content_block":{"id":"x"}})",
        R"({"type":"message_start","message":{"content":null}})"}) {
    auto decoded = decode_stream_event(j(event), state);
    // An assertion and not an expectation, since the lines below read the error, which exists only
    // when decoding failed.
    ASSERT_FALSE(decoded) << event;
    EXPECT_EQ(decoded.error().kind(), BridgeError::Kind::InvalidResponse);
    EXPECT_TRUE(decoded.error().message().starts_with("invalid response: ")) << event;
  }
  // Holds because the decoder writes to the state only after the whole event has been read, nested
  // parts included.
  EXPECT_TRUE(state.entries().empty());
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
