/*
 * Checks how single events of an upstream Responses stream become neutral events, by feeding JSON
 * literals to the decoder and comparing the events that come back. What an event gives depends on
 * the state that earlier events left behind (block indices, deltas already sent, items already
 * ended), so the order of the steps matters and a new StreamState stands for a new stream. Most
 * tests use the table runner, which carries one state through a list of steps. The last two tests
 * decode one fixed answer both whole and as a stream and compare the results, once event by event
 * and once folded down to what a client sees.
 */
#include "qb-ai-api-bridge/openai_responses/stream_decode.h"

#include <gtest/gtest.h>

#include <map>

#include "qb-ai-api-bridge/collect/collect.h"
#include "qb-ai-api-bridge/neutral/test_support.h"
#include "qb-ai-api-bridge/openai_responses/response.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses {
namespace {

using json::Json;
using neutral::BridgeError;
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
using neutral::ToolCallDelta;
using neutral::Usage;
using neutral::testing::events_text;
using wire::testing::compact;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;

// Decodes one JSON event against the caller's state, which keeps what the event changed for the
// next call. A decode error is reported as a non-fatal failure and an empty list comes back, so
// the later steps still run.
Events feed(StreamState& state, std::string_view event) {
  auto events = openai_responses::stream::decode_stream_event(j(event), state);
  // The streamed operands are evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(events) << event << ": " << events.error().message();
  return events ? *events : Events{};
}

// Feeds each event and checks what each one gives.
struct Step {
  // A view is enough here because the steps are written as string literals, which outlive the
  // test.
  std::string_view event;
  // Exactly what this one event must give, in order. An empty list asserts that the event is
  // silent, not that its result is ignored.
  Events events;
};
// All steps share the one state, so a wrong early step can make later ones fail too: look at the
// first reported failure first.
void run(StreamState& state, std::initializer_list<Step> steps) {
  for (const auto& step : steps) {
    // The check below is the same source line for every step, so the trace is what tells which
    // event failed.
    SCOPED_TRACE(step.event);
    EXPECT_EVENTS(feed(state, step.event), step.events);
  }
}

// A block with only its text set. Without an argument it is what a streamed block starts with,
// since the text then follows in ReasoningDelta events. With text it is the block of an item
// converted whole.
ReasoningBlock reasoning(std::optional<std::string> text = std::nullopt) {
  ReasoningBlock block;
  block.text = std::move(text);
  return block;
}

// A reasoning block of an item announced with `id`, carrying `encrypted` when given.
ReasoningBlock reasoning_of(std::string id, std::optional<std::string> encrypted = std::nullopt) {
  // The text stays unset because it travels in the deltas. The id goes under "id" in the last
  // member, where the tests expect an announced item's id to reappear on the block's start and on
  // its completing stop.
  return ReasoningBlock{std::nullopt, std::move(encrypted), {{"id", Json(std::move(id))}}};
}

// The usual order of a text answer. The announced part gives nothing and the block starts with its
// first delta. "Hel" and "lo" have then gone out, so the full "Hello" in the three end events that
// repeat it must not be sent again. The part's end stops the block and the item's end finishes the
// message.
TEST(ResponsesStreamDecodeTest, ATextAnswerAsTheUpstreamSendsIt) {
  StreamState state;
  Usage usage{5, 2, 7};
  // The last two steps come after Done and must stay silent. Even a response.created with another
  // id, "resp_2", opens nothing on a finished state, so a second answer needs a state of its own.
  run(state, {
                 {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1",
              "model":"gpt-x","status":"in_progress","output":[]}})",
                  {ResponseStart{"resp_1", "gpt-x", {}}}},
                 {R"({"type":"response.in_progress","response":{"id":"resp_1"}})", {}},
                 {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1",
              "type":"message","status":"in_progress","role":"assistant","content":[]}})",
                  {MessageStart{Role::Assistant, "msg_1", {}}}},
                 {R"({"type":"response.content_part.added","item_id":"msg_1","output_index":0,
              "content_index":0,"part":{"type":"output_text","text":""}})",
                  {}},
                 {R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,
              "content_index":0,"delta":"Hel"})",
                  {ContentBlockStart{0, TextBlock{}}, TextDelta{0, "Hel"}}},
                 {R"({"type":"response.output_text.delta","output_index":0,"content_index":0,
              "delta":"lo"})",
                  {TextDelta{0, "lo"}}},
                 {R"({"type":"response.output_text.done","output_index":0,"content_index":0,
              "text":"Hello"})",
                  {}},
                 {R"({"type":"response.content_part.done","output_index":0,"content_index":0,
              "part":{"type":"output_text","text":"Hello"}})",
                  {ContentBlockStop{0, std::nullopt}}},
                 {R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1",
              "type":"message","role":"assistant","content":[{"type":"output_text",
              "text":"Hello"}]}})",
                  {Finish{}}},
                 // A repeated end adds nothing.
                 {R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1",
              "type":"message","role":"assistant"}})",
                  {}},
                 {R"({"type":"response.completed","response":{"id":"resp_1","status":"completed",
              "usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})",
                  {Done{usage, {}}}},
                 {R"({"type":"response.completed","response":{"id":"resp_1"}})", {}},
                 {R"({"type":"response.created","response":{"id":"resp_2"}})", {}},
             });
}

// Upstream names a block by output and content index, while neutral events use one running number.
// A pair gets the next free number when it is first seen and keeps it, and a missing content_index
// counts as 0.
TEST(ResponsesStreamDecodeTest, EachOutputAndContentPairGetsItsOwnIndex) {
  StreamState state;
  // The numbers run (0,0) to 0, (1,0) to 1, (2,0) to 2, (2,1) to 3, (3,0) to 4 and (4,0) to 5.
  // Pair (2,0) is only announced at first, so block 3 starts before block 2: indices follow first
  // sight, not the order of the starts.
  run(state,
      {
          {R"({"type":"response.output_text.delta","output_index":0,"delta":"a"})",
           {ContentBlockStart{0, TextBlock{}}, TextDelta{0, "a"}}},
          {R"({"type":"response.output_text.delta","output_index":1,"delta":"b"})",
           {ContentBlockStart{1, TextBlock{}}, TextDelta{1, "b"}}},
          {R"({"type":"response.output_text.delta","output_index":0,"delta":"c"})",
           {TextDelta{0, "c"}}},
          // A part announced before its text reserves its index.
          {R"({"type":"response.content_part.added","output_index":2,"content_index":0})", {}},
          {R"({"type":"response.reasoning_text.delta","output_index":2,"content_index":1,
                     "delta":"r"})",
           {ContentBlockStart{3, reasoning()}, ReasoningDelta{3, "r"}}},
          {R"({"type":"response.output_text.delta","output_index":2,"delta":"d"})",
           {ContentBlockStart{2, TextBlock{}}, TextDelta{2, "d"}}},
          // A part added with its item starts with the item's first block.
          {R"({"type":"response.content_part.added","output_index":3,"item":{
                     "type":"message","role":"assistant","content":"first"}})",
           {ContentBlockStart{4, TextBlock{"first"}}}},
          {R"({"type":"response.content_part.added","output_index":4,"item":{
                     "type":"message","role":"assistant"}})",
           {ContentBlockStart{5, TextBlock{}}}},
      });
  // Six pairs were seen, so 6 is the next free index. The counter lives in the state under this
  // key, and renaming the key in the decoder breaks this check, which dereferences the lookup.
  EXPECT_EQ(*state.get("responses_next_content_index"), Json(6));
}

// A text that is not a string goes out as compact JSON: 5 gives "5", and the object loses the
// spaces after its colon and comma. A null or missing delta counts as empty text but still opens
// the block and gives a delta.
TEST(ResponsesStreamDecodeTest, DeltaAndDoneTexts) {
  struct Case {
    std::string_view event;
    // The text of the single TextDelta expected after the block's start.
    std::string text;
  } cases[] = {
      {R"({"type":"response.output_text.delta","delta":5})", "5"},
      {R"({"type":"response.output_text.delta","delta":{"a": [1, "x"]}})", R"({"a":[1,"x"]})"},
      {R"({"type":"response.output_text.delta","delta":null})", ""},
      {R"({"type":"response.output_text.delta"})", ""},
      // Without earlier deltas the end event carries the whole text.
      {R"({"type":"response.output_text.done","text":"whole"})", "whole"},
      {R"({"type":"response.output_text.done","text":true})", "true"},
  };
  for (const auto& c : cases) {
    // Must be new for each case. With a shared state block 0 would already be open, so the
    // expected start would be missing, and the end events would count as repeats of earlier
    // deltas.
    StreamState state;
    SCOPED_TRACE(c.event);
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as further macro arguments.
    EXPECT_EVENTS(feed(state, c.event),
                  (Events{ContentBlockStart{0, TextBlock{}}, TextDelta{0, c.text}}));
  }
}

// Argument deltas name the item ("fc_1"), but clients know the call by its call_id ("call_1") and
// name. The announcement links the two, so it has to come before the deltas for them to carry
// both.
TEST(ResponsesStreamDecodeTest, StreamedFunctionCallsGoOutOnce) {
  StreamState state;
  // The pieces {"q": and 1} add up to {"q":1}. Both end events repeat that whole string, and
  // sending it once more would leave the client with doubled, unreadable arguments. The stream has
  // no response.created, so the announcement itself opens the response.
  run(state, {
                 {R"({"type":"response.output_item.added","output_index":1,"item":{"id":"fc_1",
              "type":"function_call","call_id":"call_1","name":"lookup","arguments":""}})",
                  {ResponseStart{}, ToolCallDelta{"lookup", "call_1", ""}}},
                 {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1",
              "output_index":1,"delta":"{\"q\":"})",
                  {ToolCallDelta{"lookup", "call_1", R"({"q":)"}}},
                 {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1",
              "output_index":1,"delta":"1}"})",
                  {ToolCallDelta{"lookup", "call_1", "1}"}}},
                 {R"({"type":"response.function_call_arguments.done","item_id":"fc_1",
              "output_index":1,"arguments":"{\"q\":1}"})",
                  {}},
                 {R"({"type":"response.output_item.done","output_index":1,"item":{"id":"fc_1",
              "type":"function_call","call_id":"call_1","name":"lookup",
              "arguments":"{\"q\":1}"}})",
                  {}},
             });
}

// The end of a call sends its arguments only if none went out before. The blocks cover the three
// starting points: announced empty, announced complete and not announced at all.
TEST(ResponsesStreamDecodeTest, FunctionCallsWithoutArgumentEvents) {
  {
    // Announced without arguments, finished with them: only the arguments are left to send.
    StreamState state;
    // The announcement's delta has empty arguments and must not count as arguments sent, or the
    // "{}" at the end would be lost. Once that is out, the repeated end gives nothing.
    run(state,
        {
            {R"({"type":"response.output_item.added","item":{"id":"fc","type":"function_call",
                "call_id":"c","name":"f"}})",
             {ResponseStart{}, ToolCallDelta{"f", "c", ""}}},
            {R"({"type":"response.output_item.done","item":{"id":"fc","type":"function_call",
                "call_id":"c","name":"f","arguments":"{}"}})",
             {ToolCallDelta{"f", "c", "{}"}}},
            {R"({"type":"response.output_item.done","item":{"id":"fc","type":"function_call",
                "call_id":"c","name":"f","arguments":"{}"}})",
             {}},
        });
  }
  {
    // Announced with its arguments: the end adds nothing.
    StreamState state;
    // Arguments given as an object are sent as their compact JSON text. Neither the item nor the
    // argument event has an id here, yet the end events must still be matched to the announced
    // call.
    run(state,
        {
            {R"({"type":"response.output_item.added","item":{"type":"function_call",
                "call_id":"c","name":"f","arguments":{"a":1}}})",
             {ResponseStart{}, ToolCallDelta{"f", "c", R"({"a":1})"}}},
            {R"({"type":"response.function_call_arguments.done","arguments":"{\"a\":1}"})", {}},
            {R"({"type":"response.output_item.done","item":{"type":"function_call",
                "call_id":"c","name":"f","arguments":{"a":1}}})",
             {}},
        });
  }
  {
    // Never announced: the finished item is converted whole.
    StreamState state;
    // There is no call_id, so the item's own id "fc_2" serves as the call's id. Unlike an
    // announcement, an item's end does not put a ResponseStart in front.
    run(state, {{R"({"type":"response.output_item.done","output_index":2,"item":{
                    "type":"function_call","id":"fc_2","name":"g","arguments":"[]"}})",
                 {ToolCallDelta{"g", "fc_2", "[]"}}}});
  }
}

// How an argument event gets its call id: from the announced item where one matches, by item_id or
// by output_index, otherwise from the event's own item_id, and failing that from the fixed word
// "function_call".
TEST(ResponsesStreamDecodeTest, ArgumentEventsFindTheirCall) {
  {
    StreamState state;
    // Nothing was announced, so the name is unset and the fallback id is used. The delta "{" is
    // already out, so the "{}" of the end event is not sent, even though it is longer than what
    // was streamed.
    run(state, {
                   {R"({"type":"response.function_call_arguments.delta","delta":"{"})",
                    {ToolCallDelta{std::nullopt, "function_call", "{"}}},
                   {R"({"type":"response.function_call_arguments.done","arguments":"{}"})", {}},
               });
    // The mark that silenced the end event above. Its key ends in the id the delta went out under,
    // here the fallback word, so each call id has its own mark.
    EXPECT_TRUE(state.get("response_tool_delta_seen:function_call") != nullptr);
  }
  {
    // Arguments alone, sent whole at their end event.
    StreamState state;
    // No delta came before, so the end event is the only carrier of the arguments and sends them
    // in one piece as compact JSON, under its item_id "x".
    run(state, {{R"({"type":"response.function_call_arguments.done","item_id":"x",
                    "arguments":{"k":[]}})",
                 {ToolCallDelta{std::nullopt, "x", R"({"k":[]})"}}}});
  }
  {
    // An item without an id: its argument events without "item_id" still belong to it.
    StreamState state;
    // The output index 4 alone ties the delta to the announced call. Without that link it would go
    // out under the fallback id and the client would see a second, nameless call.
    run(state,
        {
            {R"({"type":"response.output_item.added","output_index":4,"item":{
                "type":"function_call","call_id":"c4","name":"h"}})",
             {ResponseStart{}, ToolCallDelta{"h", "c4", ""}}},
            {R"({"type":"response.function_call_arguments.delta","output_index":4,"delta":"{}"})",
             {ToolCallDelta{"h", "c4", "{}"}}},
            {R"({"type":"response.output_item.done","output_index":4,"item":{
                "type":"function_call","call_id":"c4","name":"h","arguments":"{}"}})",
             {}},
        });
  }
}

// A message must reach the client with one start and one finish, whether it was announced, came
// only with its end event, or was never closed part by part.
TEST(ResponsesStreamDecodeTest, MessagesThatDidNotStream) {
  {
    // Announced, then finished whole: its blocks, one MessageStart, one Finish.
    StreamState state;
    // Takes block index 0, so that the message below shows it continues the stream's numbering
    // with 1. Converted on its own it would begin at 0 again and collide with this block.
    feed(state, R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})");
    // The item has no id, so its start gets one built from the output index: 3 gives
    // "response_message_3". The late text is sent as a full block of start, delta and stop,
    // because nothing of it streamed before.
    run(state, {
                   {R"({"type":"response.output_item.added","output_index":3,"item":{
                "type":"message","role":"assistant"}})",
                    {ResponseStart{}, MessageStart{Role::Assistant, "response_message_3", {}}}},
                   {R"({"type":"response.output_item.done","output_index":3,"item":{
                "type":"message","role":"assistant","content":[{"type":"output_text",
                "text":"late"}]}})",
                    {ContentBlockStart{1, TextBlock{"late"}}, TextDelta{1, "late"},
                     ContentBlockStop{1, TextBlock{"late"}}, Finish{}}},
                   {R"({"type":"response.output_item.done","output_index":3,"item":{
                "type":"message","role":"assistant"}})",
                    {}},
               });
  }
  {
    // Never announced: converted whole, its blocks numbered by the stream.
    StreamState state;
    // Uses up index 0 again, for the same reason as above.
    feed(state, R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})");
    // Here the event brings a response id, so the message without an id is named from both parts:
    // "r" and output index 1 give "r:1". The second end repeats the content and must still be
    // silent, since the state remembers that output 1 is finished.
    run(state, {{R"({"type":"response.output_item.done","output_index":1,"response":{"id":"r"},
                    "item":{"type":"message","role":"user","content":"u"}})",
                 {MessageStart{Role::User, "r:1", {}}, ContentBlockStart{1, TextBlock{"u"}},
                  TextDelta{1, "u"}, ContentBlockStop{1, TextBlock{"u"}}, Finish{}}},
                {R"({"type":"response.output_item.done","output_index":1,"item":{
                    "type":"message","role":"user","content":"u"}})",
                 {}}});
  }
  {
    // The end of an item whose parts never ended closes its open blocks first.
    StreamState state;
    // Opens block 0 and leaves it open. The next two events open block 1 and close it again, so
    // only one of the two blocks is left for the item's end to stop.
    feed(state, R"({"type":"response.output_text.delta","output_index":0,"delta":"a"})");
    feed(state,
         R"({"type":"response.output_text.delta","output_index":0,"content_index":1,"delta":"b"})");
    feed(state, R"({"type":"response.content_part.done","output_index":0,"content_index":1})");
    // The event has no item, so what to close comes from the state alone: block 0 gets its stop,
    // block 1 is not stopped twice, and the finish comes last.
    run(state, {{R"({"type":"response.output_item.done","output_index":0})",
                 {ContentBlockStop{0, std::nullopt}, Finish{}}},
                {R"({"type":"response.output_item.done","output_index":0})", {}},
                // Nothing streamed at this output: an end without an item adds nothing.
                {R"({"type":"response.output_item.done","output_index":7})", {}}});
  }
}

// Announcing a part only reserves index 0; a stop may follow only a block that has started. The
// refusal's end event uses the reserved index and sends start and stop together, so the part's own
// end finds nothing left to close.
TEST(ResponsesStreamDecodeTest, APartThatNeverStartedIsNotStopped) {
  StreamState state;
  run(state, {
                 {R"({"type":"response.content_part.added","output_index":0,
                     "part":{"type":"refusal","refusal":""}})",
                  {}},
                 // A refusal goes on as one whole block at its end; its part's end adds nothing.
                 {R"({"type":"response.refusal.delta","output_index":0,"delta":"no"})", {}},
                 {R"({"type":"response.refusal.done","output_index":0,"refusal":"no"})",
                  {ContentBlockStart{0, neutral::stream::refusal_block("no")},
                   ContentBlockStop{0, neutral::stream::refusal_block("no")}}},
                 {R"({"type":"response.content_part.done","output_index":0})", {}},
             });
}

// Reasoning items give blocks but neither a MessageStart nor a Finish. An announced id is put on
// the start of each block of that item, while the items that come without an id give blocks
// without one.
TEST(ResponsesStreamDecodeTest, ReasoningOpensAndClosesItsBlocks) {
  StreamState state;
  // Block 0 is closed by its part's end and block 1 by the item's end, which adds the encrypted
  // content. Block 2 was already stopped when its item's "e2" arrives, so a second stop for index
  // 2 carries it: code that reads these events must accept a later stop that completes a closed
  // block.
  run(state, {
                 {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1",
              "type":"reasoning","summary":[]}})",
                  {ResponseStart{}}},
                 {R"({"type":"response.reasoning_summary_part.added","output_index":0,
              "summary_index":0,"part":{"type":"summary_text","text":""}})",
                  {Raw{j(R"({"type":"response.reasoning_summary_part.added","output_index":0,
              "summary_index":0,"part":{"type":"summary_text","text":""}})"),
                       {}}}},
                 {R"({"type":"response.reasoning_summary_text.delta","output_index":0,
              "summary_index":0,"delta":"Think"})",
                  {ContentBlockStart{0, reasoning_of("rs_1")}, ReasoningDelta{0, "Think"}}},
                 {R"({"type":"response.reasoning_summary_text.done","output_index":0,
              "summary_index":0,"text":"Think"})",
                  {}},
                 {R"({"type":"response.reasoning_summary_part.done","output_index":0,
              "summary_index":0})",
                  {ContentBlockStop{0, std::nullopt}}},
                 // A second summary part only at its end event.
                 {R"({"type":"response.reasoning_summary_text.done","output_index":0,
              "summary_index":1,"text":"More"})",
                  {ContentBlockStart{1, reasoning_of("rs_1")}, ReasoningDelta{1, "More"}}},
                 // The item's end closes what is open and converts nothing again; it is no
                 // message. Its opaque reasoning completes the last block.
                 {R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1",
              "type":"reasoning","summary":[{"type":"summary_text","text":"Think"},
              {"type":"summary_text","text":"More"}],"encrypted_content":"enc"}})",
                  {ContentBlockStop{1, reasoning_of("rs_1", "enc")}}},
                 // Reasoning text parts of another item.
                 {R"({"type":"response.reasoning_text.delta","output_index":1,"delta":"a"})",
                  {ContentBlockStart{2, reasoning()}, ReasoningDelta{2, "a"}}},
                 {R"({"type":"response.reasoning.delta","output_index":1,"delta":"b"})",
                  {ReasoningDelta{2, "b"}}},
                 {R"({"type":"response.reasoning_text.done","output_index":1,"text":"ab"})", {}},
                 {R"({"type":"response.content_part.done","output_index":1})",
                  {ContentBlockStop{2, std::nullopt}}},
                 // A part that ended before its item still gets the item's opaque reasoning.
                 {R"({"type":"response.output_item.done","output_index":1,"item":{
              "type":"reasoning","content":[{"type":"reasoning_text","text":"ab"}],
              "encrypted_content":"e2"}})",
                  {ContentBlockStop{2, ReasoningBlock{std::nullopt, "e2", {}}}}},
                 // A reasoning item seen only at its end: one whole block with the next index.
                 {R"({"type":"response.output_item.done","output_index":2,"item":{
              "type":"reasoning","content":[{"type":"reasoning_text","text":"c"}]}})",
                  {ContentBlockStart{3, reasoning("c")}, ReasoningDelta{3, "c"},
                   ContentBlockStop{3, reasoning("c")}}},
             });
}

// summary_index 0 and content_index 0 of the same output are different blocks. If they shared a
// key, "Sum", "Raw" and "mary" would run together in one block; kept apart, block 0 reads
// "Summary" and block 1 "Raw". The record of which texts already streamed is separate as well, as
// the last step checks.
TEST(ResponsesStreamDecodeTest, SummaryAndReasoningTextOfOneItemAreTwoBlocks) {
  StreamState state;
  run(state, {
                 {R"({"type":"response.reasoning_summary_text.delta","output_index":0,
              "summary_index":0,"delta":"Sum"})",
                  {ContentBlockStart{0, reasoning()}, ReasoningDelta{0, "Sum"}}},
                 // The reasoning text at content index 0 is its own block, not the summary's.
                 {R"({"type":"response.reasoning_text.delta","output_index":0,"content_index":0,
              "delta":"Raw"})",
                  {ContentBlockStart{1, reasoning()}, ReasoningDelta{1, "Raw"}}},
                 {R"({"type":"response.reasoning_summary_text.delta","output_index":0,
              "summary_index":0,"delta":"mary"})",
                  {ReasoningDelta{0, "mary"}}},
                 {R"({"type":"response.reasoning_summary_part.done","output_index":0,
              "summary_index":0})",
                  {ContentBlockStop{0, std::nullopt}}},
                 // Its end text is no repeat: the reasoning text streamed its own deltas.
                 {R"({"type":"response.reasoning_text.done","output_index":0,"content_index":0,
              "text":"Raw"})",
                  {}},
                 {R"({"type":"response.content_part.done","output_index":0,"content_index":0})",
                  {ContentBlockStop{1, std::nullopt}}},
                 // Another item: a text that comes only at its end event is sent even when the
                 // summary streamed deltas.
                 {R"({"type":"response.reasoning_summary_text.delta","output_index":1,
              "summary_index":0,"delta":"S"})",
                  {ContentBlockStart{2, reasoning()}, ReasoningDelta{2, "S"}}},
                 {R"({"type":"response.reasoning_text.done","output_index":1,"content_index":0,
              "text":"R"})",
                  {ContentBlockStart{3, reasoning()}, ReasoningDelta{3, "R"}}},
             });
}

// An incomplete response still ends in order, with Finish and Done; without a known reason the
// finish is Length. A failure gives a single Error and no Finish or Done. Types the decoder does
// not know, including a known name in other letter case, pass through unchanged as Raw.
TEST(ResponsesStreamDecodeTest, EndsAndFailures) {
  // The error object as it stands inside the response. The Error event carries it whole next to
  // the message taken from it, so the code is not lost. An empty message stays empty; only a
  // missing or null error falls back to the event's type as its text.
  Json error = j(R"({"code":"server_error","message":"overloaded"})");
  struct Case {
    std::string_view event;
    Events events;
  } cases[] = {
      {R"({"type":"response.incomplete","response":{"id":"r","status":"incomplete",
          "incomplete_details":{"reason":"max_output_tokens"},"usage":{"output_tokens":9}}})",
       Events{ResponseStart{"r", std::nullopt, {}}, Finish{FinishReason::Length, std::nullopt, {}},
              Done{Usage{std::nullopt, 9, std::nullopt}, {}}}},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{
          "reason":"content_filter"}}})",
       Events{ResponseStart{}, Finish{FinishReason::ContentFilter, std::nullopt, {}}, Done{}}},
      {R"({"type":"response.incomplete"})",
       Events{ResponseStart{}, Finish{FinishReason::Length, std::nullopt, {}}, Done{}}},
      {R"({"type":"response.failed","error":{"message":"m"}})",
       Events{Error{"m", j(R"({"message":"m"})")}}},
      {R"({"type":"response.failed","error":{"message":""}})",
       Events{Error{"", j(R"({"message":""})")}}},
      {R"({"type":"response.failed"})", Events{Error{"response.failed", std::nullopt}}},
      {R"({"type":"response.failed","error":null,"response":{"status":"failed","error":null}})",
       Events{Error{"response.failed", std::nullopt}}},
      // The upstream puts the failure inside the response.
      {R"({"type":"response.failed","response":{"id":"r","status":"failed",
          "error":{"code":"server_error","message":"overloaded"}}})",
       Events{Error{"overloaded", error}}},
      {R"({"type":"error","code":"rate_limit","message":"slow down","param":null})",
       Events{
           Error{"slow down",
                 j(R"({"type":"error","code":"rate_limit","message":"slow down","param":null})")}}},
      {R"({"type":"error","error":{"message":"inner"}})",
       Events{Error{"inner", j(R"({"message":"inner"})")}}},
      {R"({"type":"error"})", Events{Error{"error", j(R"({"type":"error"})")}}},
      {R"({"type":"response.audio.delta","delta":"AAA"})",
       Events{Raw{j(R"({"type":"response.audio.delta","delta":"AAA"})"), {}}}},
      {R"({"sequence_number":3})", Events{Raw{j(R"({"sequence_number":3})"), {}}}},
      {R"({"type":"Response.Created"})", Events{Raw{j(R"({"type":"Response.Created"})"), {}}}},
  };
  for (const auto& c : cases) {
    // The cases are separate streams. A ResponseStart is sent once per stream, so with a shared
    // state the later incomplete cases would not get theirs.
    StreamState state;
    SCOPED_TRACE(c.event);
    EXPECT_EVENTS(feed(state, c.event), c.events);
  }
}

// An event is checked as a whole before anything is remembered, so a caller can drop a bad event
// and go on with the same state.
TEST(ResponsesStreamDecodeTest, AnEventThatDoesNotReadFailsAndChangesNothing) {
  StreamState state;
  // Puts a block and its index into the state first, so that the comparison at the end does not
  // merely compare two empty states.
  feed(state, R"({"type":"response.output_text.delta","delta":"a"})");
  const auto before = state.entries();
  // Two inputs are no objects; the others have one field of the wrong kind: an index as a string,
  // a negative index, a number as type and a number as role. A missing type is no error, it passes
  // as Raw, but a type that is not a string is.
  for (std::string_view event :
       {"[]", "7", R"({"type":"response.output_text.delta","output_index":"1"})",
        R"({"type":"response.output_text.delta","content_index":-1})", R"({"type":5})",
        R"({"type":"response.output_item.added","item":{"role":3}})"}) {
    // Calls the decoder directly, because the feed helper would count the wanted error as a test
    // failure.
    auto events = openai_responses::stream::decode_stream_event(j(event), state);
    // Has to stop the test here: the next lines call error(), which is undefined on a result that
    // holds a value.
    ASSERT_FALSE(events) << event;
    EXPECT_EQ(events.error().kind(), BridgeError::Kind::InvalidResponse);
    EXPECT_TRUE(events.error().message().starts_with("invalid response: ")) << event;
  }
  // Compared once after all the bad events, so a difference here means that one of them changed
  // the state without telling which.
  EXPECT_EQ(state.entries(), before);
}

// What a client sees of an answer: the text of each block, the arguments of each call, the
// number of message ends and the usage.
struct Folded {
  // Keyed by block index, with the deltas joined, so it does not matter into how many pieces a
  // text was cut.
  std::map<std::uint64_t, std::string> texts;
  std::map<std::uint64_t, std::string> reasoning;
  // Keyed by call id. An announced call with empty arguments already has an entry, so a call that
  // never gets arguments still shows up.
  std::map<std::string, std::string> calls;
  std::map<std::string, std::string> names;
  // Starts and stops are counted per block index, not just noted, so a block opened or closed
  // twice differs from one handled once.
  std::map<std::uint64_t, int> starts;
  std::map<std::uint64_t, int> stops;
  int messages = 0;
  int finishes = 0;
  std::optional<Usage> usage;
  // Compares all members, so a new member joins the comparison without further work, as long as
  // its type has an equality operator.
  bool operator==(const Folded&) const = default;
};

// Reduces an event list to what does not depend on how the answer was cut up. Response starts, raw
// events, errors, finish reasons and the blocks carried by starts and stops are left out, so a
// difference in those does not show in a comparison of two results.
Folded fold(const Events& events) {
  Folded out;
  for (const auto& event : events) {
    // An event holds one alternative, so at most one of these checks applies to it. The map access
    // creates the entry, so even an empty delta leaves a trace of its block.
    if (const auto* e = std::get_if<TextDelta>(&event)) out.texts[e->index] += e->text;
    if (const auto* e = std::get_if<ReasoningDelta>(&event)) out.reasoning[e->index] += e->text;
    if (const auto* e = std::get_if<ToolCallDelta>(&event)) {
      out.calls[e->id] += e->arguments;
      // Argument deltas may come without a name, and those must not wipe out one seen earlier.
      if (e->name) out.names[e->id] = *e->name;
    }
    if (const auto* e = std::get_if<ContentBlockStart>(&event)) ++out.starts[e->index];
    if (const auto* e = std::get_if<ContentBlockStop>(&event)) ++out.stops[e->index];
    if (std::holds_alternative<MessageStart>(event)) ++out.messages;
    if (std::holds_alternative<Finish>(event)) ++out.finishes;
    // The last Done wins; a stream without one leaves the usage unset.
    if (const auto* e = std::get_if<Done>(&event)) out.usage = e->usage;
  }
  return out;
}

// One reasoning item, one message and two calls, so block indices and call ids both have something
// to get wrong. The last test spells out the same answer in pieces: a change to a text, id,
// argument or count here must be made there too.
constexpr std::string_view kAnswer = R"({"id":"resp_7","model":"m","status":"completed",
    "output":[
      {"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"plan it"}]},
      {"id":"msg_1","type":"message","role":"assistant","content":[
        {"type":"output_text","text":"Hello there"}]},
      {"id":"fc_1","type":"function_call","call_id":"call_1","name":"f","arguments":"{\"x\":1}"},
      {"id":"fc_2","type":"function_call","call_id":"call_2","name":"g","arguments":"{}"}],
    "usage":{"input_tokens":10,"output_tokens":20,"total_tokens":30}})";

// The strict comparison: when items come only with their end events, the stream must give the same
// events in the same order as decoding the answer in one go.
TEST(ResponsesStreamDecodeTest, AStreamOfWholeItemsEqualsTheWholeAnswer) {
  Json answer = j(kAnswer);
  auto whole = openai_responses::response::decode_response(answer);
  ASSERT_TRUE(whole);
  StreamState state;
  Events streamed;
  // The assertion inside leaves only this lambda, not the test, so after a failed event the
  // remaining ones are still added and the final comparison fails as well.
  auto add = [&](const Json& event) {
    auto events = openai_responses::stream::decode_stream_event(event, state);
    ASSERT_TRUE(events);
    streamed.insert(streamed.end(), events->begin(), events->end());
  };
  // The created and completed events both carry the full answer with its output list. Neither may
  // send those items, or they would appear again beside the ones from the end events.
  add(Json{{"type", "response.created"}, {"response", answer}});
  for (std::size_t k = 0; k < answer["output"].size(); ++k) {
    // No item was announced, so each is converted whole. The block numbering runs on across items:
    // the reasoning takes block 0 and the message's text block 1.
    add(Json{{"type", "response.output_item.done"},
             {"output_index", k},
             {"item", answer["output"][k]},
             {"response", {{"id", "resp_7"}}}});
  }
  add(Json{{"type", "response.completed"}, {"response", answer}});
  EXPECT_EVENTS(streamed, *whole);
}

// Streamed in pieces, the event lists differ by nature: "plan" and " it" are two deltas where the
// whole answer has one. So the folded views are compared instead of the events.
TEST(ResponsesStreamDecodeTest, AStreamInPiecesCarriesWhatTheWholeAnswerCarries) {
  auto whole = openai_responses::response::decode_response(j(kAnswer));
  ASSERT_TRUE(whole);
  StreamState state;
  Events streamed;
  // The pieces cover different ways to end: the reasoning block is closed only by its item's end,
  // the text block by its part's end. The first call streams its arguments in two deltas, while
  // the second has none and gets "{}" from its end event.
  for (std::string_view event : {
           R"({"type":"response.created","response":{"id":"resp_7","model":"m"}})",
           R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1",
               "type":"reasoning","summary":[]}})",
           R"({"type":"response.reasoning_summary_text.delta","output_index":0,
               "summary_index":0,"delta":"plan"})",
           R"({"type":"response.reasoning_summary_text.delta","output_index":0,
               "summary_index":0,"delta":" it"})",
           R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1",
               "type":"reasoning","summary":[{"type":"summary_text","text":"plan it"}]}})",
           R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_1",
               "type":"message","role":"assistant","content":[]}})",
           R"({"type":"response.content_part.added","output_index":1,"content_index":0})",
           R"({"type":"response.output_text.delta","output_index":1,"delta":"Hello"})",
           R"({"type":"response.output_text.delta","output_index":1,"delta":" there"})",
           R"({"type":"response.output_text.done","output_index":1,"text":"Hello there"})",
           R"({"type":"response.content_part.done","output_index":1})",
           R"({"type":"response.output_item.done","output_index":1,"item":{"id":"msg_1",
               "type":"message","role":"assistant"}})",
           R"({"type":"response.output_item.added","output_index":2,"item":{"id":"fc_1",
               "type":"function_call","call_id":"call_1","name":"f","arguments":""}})",
           R"({"type":"response.function_call_arguments.delta","item_id":"fc_1",
               "output_index":2,"delta":"{\"x\""})",
           R"({"type":"response.function_call_arguments.delta","item_id":"fc_1",
               "output_index":2,"delta":":1}"})",
           R"({"type":"response.function_call_arguments.done","item_id":"fc_1",
               "output_index":2,"arguments":"{\"x\":1}"})",
           R"({"type":"response.output_item.done","output_index":2,"item":{"id":"fc_1",
               "type":"function_call","call_id":"call_1","name":"f",
               "arguments":"{\"x\":1}"}})",
           R"({"type":"response.output_item.added","output_index":3,"item":{"id":"fc_2",
               "type":"function_call","call_id":"call_2","name":"g","arguments":""}})",
           R"({"type":"response.output_item.done","output_index":3,"item":{"id":"fc_2",
               "type":"function_call","call_id":"call_2","name":"g","arguments":"{}"}})",
           R"({"type":"response.completed","response":{"id":"resp_7","usage":{
               "input_tokens":10,"output_tokens":20,"total_tokens":30}}})",
       }) {
    Events events = feed(state, event);
    streamed.insert(streamed.end(), events.begin(), events.end());
  }
  // On a mismatch both event lists are printed, since the folded values alone do not show which
  // event went wrong.
  EXPECT_EQ(fold(streamed), fold(*whole)) << events_text(streamed) << "--\n" << events_text(*whole);
  // Pins one real value, because two equally empty or equally wrong results would also compare
  // equal. The text is at index 1, after the reasoning block, and the expected string has quotes
  // because it is compared as JSON.
  EXPECT_EQ(compact(Json(fold(streamed).texts[1])), R"("Hello there")");
  // Folded into one answer, both give the same record.
  EXPECT_EQ(collect::collect_response(streamed), collect::collect_response(*whole));
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses
