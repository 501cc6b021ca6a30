/*
 * Tests the encoder that turns neutral events into the frames an Anthropic client receives. Tables
 * give a list of events and the exact frames expected, compared as compact JSON text, so member
 * order and spacing count. encode runs one list as a single batch on a fresh state, while
 * encode_batches takes the caller's state, for tests that split a stream or look at the stored
 * entries. The last test puts the decoder in front of the encoder, with a separate state for each.
 */
#include "qb-ai-api-bridge/anthropic_messages/stream.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/anthropic_messages/stream_decode.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using anthropic_messages::stream::encode_events;
using anthropic_messages::stream::pending_finish_reason;
using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ImageBlock;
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
using wire::testing::compact;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;
using Lines = std::vector<std::string>;

// Encodes the batches in order with one state: one line per frame, its data as compact JSON
// (a frame with an event name would show it first).
Lines encode_batches(const std::vector<Events>& batches, StreamState& state) {
  // All batches add to one flat list. Where a batch ended is not visible in the result, so a
  // stream split into batches can be compared with the same frames as an unsplit one.
  Lines out;
  for (const auto& batch : batches) {
    auto frames = encode_events(batch, state);
    if (!frames) {
      // A failed batch leaves one line and the next batch still runs, so the mismatch shows where
      // the failure happened.
      out.push_back("failed: " + frames.error().message());
      continue;
    }
    for (const auto& frame : *frames) {
      // The expected lines in this file hold JSON alone, which also checks that the encoder sets
      // no event name on its frames.
      out.push_back((frame.event ? *frame.event + " " : std::string()) + compact(frame.data));
    }
  }
  return out;
}

// The whole list is one batch on a new state, so nothing stored by one table row can reach
// another.
Lines encode(const Events& events) {
  StreamState state;
  return encode_batches({events}, state);
}

// The index is the neutral one chosen by the event's sender. It need not equal the index in the
// frames, which the encoder hands out itself.
ContentBlockStart start(std::uint64_t index, ContentBlock block) {
  return {index, std::move(block)};
}
// A stop without a block. Cases that need the stop to carry one, for instance to name a tool call,
// write out ContentBlockStop.
ContentBlockStop stop(std::uint64_t index) {
  return {index, std::nullopt};
}
// The name comes last here so that it can be left out, while the struct has it first. All three
// are strings, so a mixed-up order would still compile; the return line puts them back in the
// struct's order.
ToolCallDelta tool(std::string id, std::string arguments,
                   std::optional<std::string> name = std::nullopt) {
  return {std::move(name), std::move(id), std::move(arguments)};
}
// Absent and empty differ: without a signature the start frame has no "signature" member, while an
// empty one is sent as "".
ReasoningBlock thinking(std::optional<std::string> text = std::nullopt,
                        std::optional<std::string> signature = std::nullopt) {
  return {std::move(text), std::move(signature), {}};
}

// The frame for ResponseStart{"msg_1", "claude"}. Both counts are 0 because real usage is sent
// only at the end, in "message_delta".
constexpr std::string_view kMessageStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","model":"claude","role":"assistant","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})";
// The closing frame when no reason and no usage were stored and no tool call was sent.
constexpr std::string_view kEndTurn =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})";
// The closing frame without usage for an answer that holds a tool call. The encoder picks
// "tool_use" even when no Finish event came, as the cases that end in a bare Done show.
constexpr std::string_view kToolUse =
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})";
constexpr std::string_view kMessageStop = R"({"type":"message_stop"})";

// Takes the client's block index, the one the encoder gave out, and not the index of the neutral
// event.
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}

// Covers each kind of block and event in an ordinary order. A ResponseStart alone makes the
// "message_start" frame; the MessageStart after it adds none. A Finish sends no "message_delta"
// itself: its reason and usage wait in the state until Done.
TEST(AnthropicStreamEncodeTest, AnswerShapes) {
  // In the text case Usage{12, 3, 15} ends up as 12 input and 3 output tokens, as the frame has no
  // place for the total. In the second case no stop comes for block 0, so the start of block 1
  // closes it, and the text "a" that came with the start goes out as a delta just before block 1
  // stops.
  struct Case {
    std::string_view name;
    // Not every list ends in Done. Where it does not, the frames show that a block left open stays
    // open at the end of a batch: the image case ends with its start frame alone.
    Events events;
    // In tool frames "input" is always {} at the start, whatever arguments the neutral start held,
    // so the client does not get them twice. A thinking block's signature goes out in the start
    // frame, while its text waits for a delta. An Error without raw sends "raw":null, and a Raw
    // value is sent as it is, even the array [1].
    Lines frames;
  } cases[] = {
      {"text",
       {ResponseStart{"msg_1", "claude", {}}, MessageStart{Role::Assistant, "msg_1", {}},
        start(0, TextBlock{}), TextDelta{0, "Hel"}, TextDelta{0, "lo"}, stop(0),
        Finish{FinishReason::Stop, Usage{12, 3, 15}, {}}, Done{}},
       {std::string(kMessageStart),
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
        block_stop(0),
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":12,"output_tokens":3}})",
        std::string(kMessageStop)}},
      // the open thinking block is stopped just before the text block starts
      {"reasoning then text",
       {start(0, thinking()), ReasoningDelta{0, "hm"}, start(1, TextBlock{"a"}), stop(1),
        Finish{FinishReason::Length, {}, {}}, Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"}})",
        block_stop(1),
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})",
        std::string(kMessageStop)}},
      {"thinking block with a signature",
       {start(0, thinking(std::nullopt, "sig")), start(1, thinking("t", "sig2")), stop(1)},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":"sig"}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"","signature":"sig2"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"t"}})",
        block_stop(1)}},
      // a whole call (start with arguments, one delta, stop): arguments go only in the delta
      {"tool call announced by a block start",
       {start(0, ToolCallBlock{"call_1", "calc", j(R"({"a":1})"), {}}),
        tool("call_1", R"({"a":1})", "calc"), ContentBlockStop{0, ToolCallBlock{}}, Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"call_1","name":"calc","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
        block_stop(0), std::string(kToolUse), std::string(kMessageStop)}},
      // fragments only: the first opens the block ("function" until a name is known), an
      // empty fragment sends nothing, a later name does not change the started block
      {"tool call from fragments only",
       {tool("c", ""), tool("c", "{\"q\":", "late_name"), tool("c", ""), tool("c", "1}"), Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"function","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
        block_stop(0), std::string(kToolUse), std::string(kMessageStop)}},
      {"error and raw events pass through",
       {Error{"boom", j(R"({"code":1})")}, Error{"bare", std::nullopt}, Raw{j("[1]"), {}},
        Raw{j(R"({"type":"ping"})"), {}}},
       {R"({"type":"error","error":{"message":"boom","raw":{"code":1}}})",
        R"({"type":"error","error":{"message":"bare","raw":null}})", "[1]", R"({"type":"ping"})"}},
      {"a start without id or model",
       {ResponseStart{}},
       {R"({"type":"message_start","message":{"id":null,"type":"message","model":null,"role":"assistant","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"}},
      {"an image block start",
       {start(0, ImageBlock{"image/png", std::nullopt, "AA", {}})},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.events), c.frames) << c.name;
}

// The client must see every block started before its deltas and stop, indexes in start order
// and one stop per block, whatever the upstream decoder's numbering was.
TEST(AnthropicStreamEncodeTest, ClientBlocksAreWellFormed) {
  // In the first case neutral index 5 becomes client block 0, the tool call becomes 1 and neutral
  // index 2 becomes 2. Each start first stops the block before it. The last delta is again for
  // index 5, but block 0 is already stopped, so block 2 is closed and the text opens block 3. The
  // numbers in the frames thus count starts and say nothing about the neutral index.
  struct Case {
    std::string_view name;
    // Tool-call deltas have no block index, so calls are told apart by id alone. In the case of
    // parallel calls from fragments, a's arguments {"x":1} are already whole when b arrives, so b
    // starts at once and nothing is held back. Compare the interleaved case, where a is still
    // incomplete.
    Events events;
    // In the interleaved case a's {"x":"a} is not yet whole, since the brace is inside an open
    // string. The piece "} completes it, and only then is a stopped and b started with its held
    // {"y":. After the piece 2, b is still incomplete, so c is held; its two pieces {"z" and :3}
    // are joined and reach the client as the single delta {"z":3}.
    Lines frames;
  } cases[] = {
      {"upstream indexes are renumbered in start order",
       {start(5, TextBlock{}), tool("t", "{}", "f"), start(2, TextBlock{}), TextDelta{5, "x"}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        block_stop(1),
        R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
        // block 0 was stopped: its late text goes into a new block
        block_stop(2),
        R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"x"}})"}},
      {"a stop comes once; a stop for a block never started sends nothing",
       {start(0, TextBlock{}), stop(0), stop(0), stop(7), Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        block_stop(0), std::string(kEndTurn), std::string(kMessageStop)}},
      {"deltas for blocks never started open them",
       {TextDelta{3, "a"}, TextDelta{3, "b"}, ReasoningDelta{4, "r"}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"r"}})"}},
      // parallel calls carried as fragments, with stops at indexes the client never saw
      {"parallel tool calls from fragments",
       {TextDelta{0, "Let me check."}, tool("a", "{\"x\":1}", "f"), tool("b", "{\"y\":2}", "g"),
        stop(1), stop(2), ContentBlockStop{9, ToolCallBlock{"b", "g", Json(), {}}},
        Finish{std::nullopt, Usage{5, 6, 11}, {}}, Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me check."}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":1}"}})",
        block_stop(1),
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"y\":2}"}})",
        block_stop(2),
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":5,"output_tokens":6}})",
        std::string(kMessageStop)}},
      // Interleaved pieces of parallel calls: b waits while a's arguments are incomplete (a brace
      // inside a string closes nothing), then
      // goes out with what it has and streams on; no piece reaches a stopped block. c, started
      // while b is incomplete, waits whole for the finish.
      {"interleaved parallel calls",
       {tool("a", "", "f"), tool("a", "{\"x\":\"a}"), tool("b", "{\"y\":", "g"), tool("a", "\"}"),
        tool("b", "2"), tool("c", "{\"z\"", "h"), tool("c", ":3}"),
        Finish{FinishReason::ToolCall, {}, {}}, Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":\"a}"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"}"}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"y\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2"}})",
        block_stop(1),
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"c","name":"h","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"z\":3}"}})",
        block_stop(2), std::string(kToolUse), std::string(kMessageStop)}},
      // a block start for a call its fragments already opened adds no second block
      {"a late block start of a started call",
       {tool("c", "{", "f"), start(4, ToolCallBlock{"c", "f", Json(), {}}), tool("c", "}"), stop(4),
        Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"}"}})",
        block_stop(0), std::string(kToolUse), std::string(kMessageStop)}},
      {"text after a tool call opens a new block",
       {start(0, TextBlock{}), TextDelta{0, "a"}, tool("c", "{}", "f"), TextDelta{0, "b"}, Done{}},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        block_stop(0),
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"c","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        block_stop(1),
        R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"b"}})",
        block_stop(2), std::string(kToolUse), std::string(kMessageStop)}},
  };
  // The last case ends with "tool_use" although its final block is text: one tool call anywhere in
  // the answer is enough when no reason was stored.
  for (const auto& c : cases) EXPECT_EQ(encode(c.events), c.frames) << c.name;
}

// Clients append every delta to the text their block start carried, so a start goes out empty
// and its text reaches the client exactly once: through the block's deltas when it has any,
// else as one delta just before the block stops (by its own stop, the next block or the end).
TEST(AnthropicStreamEncodeTest, BlockTextIsSentOnce) {
  // Builds a start frame from the block's JSON text. The members must stand in the order the
  // encoder writes them, because frames are compared as strings.
  auto start_of = [](int index, std::string_view block) {
    return R"({"type":"content_block_start","index":)" + std::to_string(index) +
           R"(,"content_block":)" + std::string(block) + "}";
  };
  // The same for a delta frame; the caller passes the inner object, since text and thinking deltas
  // name their member differently.
  auto delta_of = [](int index, std::string_view delta) {
    return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
           std::string(delta) + "}";
  };
  // Shared by the text cases: the start frame is the same whatever text the neutral start held,
  // because that text is kept back.
  const std::string text_start = start_of(0, R"({"type":"text","text":""})");
  const std::string late = delta_of(0, R"({"type":"text_delta","text":"late"})");
  struct Case {
    std::string_view name;
    // The table sets a start's own text against the deltas that may follow. Once a delta comes,
    // the held text is dropped and not compared: "draft" never reaches the client when "la" and
    // "te" follow. Without deltas, the held text goes out as one delta right before the stop,
    // whichever event causes that stop.
    Events events;
    // In the last case a second start at index 0 does not replace the first. Block 0 first sends
    // its held "late" and stops, then the new start becomes client block 1 with its own held
    // "again".
    Lines frames;
  } cases[] = {
      // a whole block: start with its text, one delta with the same text, stop
      {"whole text block",
       {start(0, TextBlock{"late"}), TextDelta{0, "late"}, ContentBlockStop{0, TextBlock{"late"}}},
       {text_start, late, block_stop(0)}},
      {"whole thinking block",
       {start(0, thinking("hm", "sig")), ReasoningDelta{0, "hm"}, stop(0)},
       {start_of(0, R"({"type":"thinking","thinking":"","signature":"sig"})"),
        delta_of(0, R"({"type":"thinking_delta","thinking":"hm"})"), block_stop(0)}},
      {"deltas that differ from the start's text win",
       {start(0, TextBlock{"draft"}), TextDelta{0, "la"}, TextDelta{0, "te"}, stop(0)},
       {text_start, delta_of(0, R"({"type":"text_delta","text":"la"})"),
        delta_of(0, R"({"type":"text_delta","text":"te"})"), block_stop(0)}},
      {"start text without deltas, stopped by its stop",
       {start(0, TextBlock{"late"}), stop(0), stop(0)},
       {text_start, late, block_stop(0)}},
      {"start text without deltas, stopped by the next block",
       {start(0, TextBlock{"late"}), start(1, thinking("r"))},
       {text_start, late, block_stop(0), start_of(1, R"({"type":"thinking","thinking":""})")}},
      {"start text without deltas, stopped at the end",
       {start(0, TextBlock{"late"}), Done{}},
       {text_start, late, block_stop(0), std::string(kEndTurn), std::string(kMessageStop)}},
      {"a block start reused by its index",
       {start(0, TextBlock{"late"}), start(0, TextBlock{"again"}), stop(0)},
       {text_start, late, block_stop(0), start_of(1, R"({"type":"text","text":""})"),
        delta_of(1, R"({"type":"text_delta","text":"again"})"), block_stop(1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.events), c.frames) << c.name;

  // The held text survives a batch boundary and is forgotten once sent.
  StreamState state;
  // The start and its stop are in different batches, so the text can only have come through the
  // state.
  EXPECT_EQ(encode_batches({{start(0, TextBlock{"late"})}, {stop(0)}}, state),
            (Lines{text_start, late, block_stop(0)}));
  // A null pointer means that the entry is gone, and not merely empty. If it stayed, a later stop
  // could send the text a second time.
  EXPECT_EQ(state.get("anthropicStartText:0"), nullptr);
}

// Covers how the closing frames get their reason and counts: from Done itself, from an earlier
// Finish, or from defaults.
TEST(AnthropicStreamEncodeTest, EndOfAnswer) {
  // The reason is passed as JSON text, quotes included, so that a case can also ask for a bare
  // null.
  auto delta_of = [](std::string_view reason, int in, int out) {
    return std::string(R"({"type":"message_delta","delta":{"stop_reason":)") + std::string(reason) +
           R"(,"stop_sequence":null},"usage":{"input_tokens":)" + std::to_string(in) +
           R"(,"output_tokens":)" + std::to_string(out) + "}}";
  };
  // A missing reason and an unknown one differ. With nothing stored the answer ends with
  // "end_turn", while a stored FinishReason::Unknown sends null.
  struct Case {
    std::string_view name;
    // In the usage case Done brings 7 input tokens and no output count. It replaces the stored
    // usage as a whole and is not merged with it, so the output is 0 and not the 5 of the second
    // Finish. That Finish has no reason, and the Length of the first one survives it.
    Events events;
    // In the case with two ends the second Done still stops the block opened in between and sends
    // another "message_stop"; only "message_delta" is held to one per stream. The late block gets
    // index 0, as no block had started before the first end.
    Lines frames;
  } cases[] = {
      {"nothing stored", {Done{}}, {delta_of(R"("end_turn")", 0, 0), std::string(kMessageStop)}},
      {"unknown reason",
       {Finish{FinishReason::Unknown, {}, {}}, Done{}},
       {delta_of("null", 0, 0), std::string(kMessageStop)}},
      {"content filter",
       {Finish{FinishReason::ContentFilter, {}, {}}, Done{}},
       {delta_of(R"("content_filter")", 0, 0), std::string(kMessageStop)}},
      {"error",
       {Finish{FinishReason::Error, {}, {}}, Done{}},
       {delta_of(R"("error")", 0, 0), std::string(kMessageStop)}},
      {"the answer's usage wins; a usage-only finish keeps the reason",
       {Finish{FinishReason::Length, Usage{1, 2, 3}, {}}, Finish{std::nullopt, Usage{4, 5, 9}, {}},
        Done{Usage{7, std::nullopt, std::nullopt}, {}}},
       {delta_of(R"("max_tokens")", 7, 0), std::string(kMessageStop)}},
      {"stored usage",
       {Finish{std::nullopt, Usage{4, 5, 9}, {}}, Done{}},
       {delta_of(R"("end_turn")", 4, 5), std::string(kMessageStop)}},
      {"two ends: one message_delta",
       {Done{}, start(0, TextBlock{}), Done{}},
       {delta_of(R"("end_turn")", 0, 0), std::string(kMessageStop),
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        block_stop(0), std::string(kMessageStop)}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.events), c.frames) << c.name;
}

// Looks at the entries the encoder keeps between batches. The key names are written out here, so
// renaming one in the encoder means changing this test too.
TEST(AnthropicStreamEncodeTest, StateAcrossBatches) {
  StreamState state;
  // An empty batch must neither send a frame nor create an entry.
  EXPECT_EQ(encode_batches({{}}, state), Lines{});
  EXPECT_TRUE(state.entries().empty());

  // A malformed stored value counts as absent rather than failing.
  state.insert("anthropicPendingFinishReason", "STOP");
  // A string where usage is expected. The closing frame below has zero counts, which shows that
  // the value was ignored.
  state.insert("anthropicPendingUsage", "many");
  // A list, but not of strings, so it does not count as a list of tool ids.
  state.insert("anthropicToolIds", j(R"([3,null])"));
  // The empty fragment opens the block but sends no delta, and Done in the next batch closes it.
  // The reason is "tool_use" because the stored "STOP" is ignored and the encoder falls back on
  // the tool call it has sent.
  EXPECT_EQ(
      encode_batches({{tool("c", "")}, {Done{}}}, state),
      (Lines{
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"function","input":{}}})",
          block_stop(0), std::string(kToolUse), std::string(kMessageStop)}));
  // The unusable list was replaced and not added to: neither 3 nor null is left beside "c".
  EXPECT_EQ(compact(*state.get("anthropicToolIds")), R"(["c"])");
  // The client indexes handed out so far, here block 0 alone.
  EXPECT_EQ(compact(*state.get("anthropicContentBlockIndexes")), "[0]");
  // The closed mark is kept under the call's id and stays after the end of the answer.
  EXPECT_EQ(state.get("anthropicToolClosed:c")->get<bool>(), true);
  // One block was started, so the next would get index 1.
  EXPECT_EQ(state.index("nextIndex"), 1u);
}

// The stored reason can have two forms: the plain name, or an object whose single member is the
// name with a null value. Anything else counts as no reason.
TEST(AnthropicStreamEncodeTest, PendingFinishReason) {
  // The rows next to the accepted object form mark its limits: {"length":1} fails because the
  // value is not null, and {"length":null,"stop":null} because there are two members. "STOP" fails
  // because names are matched with their case.
  struct Case {
    std::string_view stored;  // empty: absent
    std::optional<FinishReason> reason;
  } cases[] = {
      {"", std::nullopt},
      {R"("stop")", FinishReason::Stop},
      {R"("tool_call")", FinishReason::ToolCall},
      {R"({"content_filter":null})", FinishReason::ContentFilter},
      {R"({"length":1})", std::nullopt},
      {R"({"length":null,"stop":null})", std::nullopt},
      {R"("STOP")", std::nullopt},
      {"3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"(["stop"])", std::nullopt},
  };
  for (const auto& c : cases) {
    StreamState state;
    // An empty text means that the key is never inserted, which is a different case from the row
    // that stores a JSON null.
    if (!c.stored.empty()) state.insert("anthropicPendingFinishReason", j(c.stored));
    // A copy made before the call, so the comparison below shows that reading the reason neither
    // consumes nor rewrites the entry.
    auto before = state.entries();
    EXPECT_EQ(pending_finish_reason(state), c.reason) << c.stored;
    EXPECT_EQ(state.entries(), before);
  }
}

// An Anthropic upstream carried to an Anthropic client: the decoder and the encoder each keep
// their own state, and the client sees the upstream's stream again.
TEST(AnthropicStreamEncodeTest, AnthropicUpstreamRoundTrip) {
  // The upstream gives 3 input tokens only in "message_start" and 9 output tokens only in
  // "message_delta", so the final counts can come out right only if the decoder joins them.
  std::vector<std::string_view> upstream = {
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[],"usage":{"input_tokens":3,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"calc","input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})",
      R"({"type":"message_stop"})",
  };
  // Two states, one per direction. The decoder stores the input count in its own, and it reaches
  // the encoder only inside the Finish event.
  StreamState upstream_state;
  StreamState client_state;
  Lines frames;
  for (auto event : upstream) {
    // One upstream event at a time, as in a live stream, so both sides must carry everything
    // between events in their states.
    auto decoded = anthropic_messages::stream::decode_stream_event(j(event), upstream_state);
    // Must hold before the result is read below; a failed event would have no list to encode.
    ASSERT_TRUE(decoded) << event;
    // Each decoded list is a batch of its own, and an empty or short one is fine. The lines are
    // moved out of the returned temporary, which lives until the loop ends.
    for (auto& line : encode_batches({*decoded}, client_state)) frames.push_back(std::move(line));
  }
  // The frames match the upstream except for the usage. "message_start" shows 0 and 0 where the
  // upstream had 3 and 1, because the neutral start carries no counts. "message_delta" then gives
  // 3 and 9, where the upstream sent only the 9. The empty signature of the thinking block comes
  // through as an empty member and is not dropped.
  EXPECT_EQ(
      frames,
      (Lines{
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","model":"claude","role":"assistant","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
          block_stop(0),
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"calc","input":{}}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
          block_stop(1),
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":3,"output_tokens":9}})",
          std::string(kMessageStop),
      }));
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
