/*
 * Sends hand-built event batches through rewrite_stream_events and compares the events left in the
 * batch, printed as lines, with the expected block starts, deltas and stops. text_deltas builds
 * the upstream side as one text block numbered 0, and the two rewritten overloads run a batch on a
 * fresh state or on one the caller keeps. Expected numbers are output indexes, which drift from
 * the upstream ones as soon as one text block is split. The cases go from single tags through each
 * way of cutting a text in three to batches that share a state.
 */
#include "qb-ai-api-bridge/providers/minimax_think_tags.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/providers/events_test_support.h"

namespace qb::api_bridge::providers::minimax::think_tags {
namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using Events = std::vector<BridgeStreamEvent>;
using Lines = std::vector<std::string>;

constexpr std::string_view kReasoningStart = R"({"type":"reasoning"})";
constexpr std::string_view kTextStart = R"({"type":"text","text":""})";

// Takes the events by value because the rewrite edits them in place, and the state by reference so
// that a test can run several batches on it and look at what remains.
Lines rewritten(Events events, MiniMaxStreamState& state, bool merged = false) {
  rewrite_stream_events(state, events);
  return testing::lines(events, merged);
}

// A new state for each call: output numbers begin at 0 and no held-back tail carries over from
// another case.
Lines rewritten(Events events, bool merged = false) {
  MiniMaxStreamState state;
  return rewritten(std::move(events), state, merged);
}

// Without the start, the first delta has to open the block by itself. The stop is the last event
// in both forms, so a test can pop it or overwrite it through back().
Events text_deltas(const std::vector<std::string>& pieces, bool with_start = true) {
  Events events;
  if (with_start) events.emplace_back(ContentBlockStart{0, TextBlock{}});
  for (const auto& piece : pieces) events.emplace_back(TextDelta{0, piece});
  events.emplace_back(ContentBlockStop{0, std::nullopt});
  return events;
}

// "<thi" is held and gives no event. "nk>plan</th" completes the tag, releases "plan" as reasoning
// and holds "</th". "ink>answer" completes the closing tag, which ends block 0 and lets "answer"
// open block 1.
TEST(MiniMaxThinkTagsTest, TagsSplitOverDeltas) {
  EXPECT_EQ(rewritten(text_deltas({"<thi", "nk>plan</th", "ink>answer"})),
            (Lines{"start 0 " + std::string(kReasoningStart), "reasoning 0 plan", "stop 0",
                   "start 1 " + std::string(kTextStart), "text 1 answer", "stop 1"}));
}

// These lines are compared unmerged, so they also pin down when held text comes out: "a<" yields
// "a" at once, and the "<" leaves together with "b" as one delta "<b". A tail still held at the
// stop is flushed as a delta of its own, of the kind being read at that moment.
TEST(MiniMaxThinkTagsTest, HeldBackTails) {
  struct Case {
    std::vector<std::string> pieces;
    Lines expected;
  } cases[] = {
      // A lone '<' waits for the next delta.
      {{"a<", "b"}, {"start 0 " + std::string(kTextStart), "text 0 a", "text 0 <b", "stop 0"}},
      // The start of "<think>" still held at the end is plain text.
      {{"x<thi"}, {"start 0 " + std::string(kTextStart), "text 0 x", "text 0 <thi", "stop 0"}},
      // An unclosed "<think>" reasons to the end, a partial "</think>" included.
      {{"<think>deep</thi"},
       {"start 0 " + std::string(kReasoningStart), "reasoning 0 deep", "reasoning 0 </thi",
        "stop 0"}},
      // A "</think>" outside reasoning is text.
      {{"a</think>b"}, {"start 0 " + std::string(kTextStart), "text 0 a</think>b", "stop 0"}},
      // Empty segments open nothing.
      {{"<think></think>", "", "<think>"}, {}},
  };
  for (const auto& c : cases) {
    Lines expected = c.expected;
    EXPECT_EQ(rewritten(text_deltas(c.pieces)), expected) << c.pieces[0];
  }
}

// How many deltas come out depends on the cuts, for example "plan" cut after "pl" gives two, so
// the lines are compared merged. Block numbers, kinds and joined text must not depend on the cuts.
TEST(MiniMaxThinkTagsTest, EverySplitPointGivesTheSameBlocks) {
  struct Case {
    std::string text;
    Lines expected;
  } cases[] = {
      {"<think>plan</think>answer",
       {"start 0 " + std::string(kReasoningStart), "reasoning 0 plan", "stop 0",
        "start 1 " + std::string(kTextStart), "text 1 answer", "stop 1"}},
      {"a<think>b</think>c<think>d<",
       {"start 0 " + std::string(kTextStart), "text 0 a", "stop 0",
        "start 1 " + std::string(kReasoningStart), "reasoning 1 b", "stop 1",
        "start 2 " + std::string(kTextStart), "text 2 c", "stop 2",
        "start 3 " + std::string(kReasoningStart), "reasoning 3 d<", "stop 3"}},
      {"<<think>>",
       {"start 0 " + std::string(kTextStart), "text 0 <", "stop 0",
        "start 1 " + std::string(kReasoningStart), "reasoning 1 >", "stop 1"}},
  };
  for (const auto& c : cases) {
    const std::size_t n = c.text.size();
    // Both cuts run from 0 to n inclusive and may coincide, so empty pieces are covered at the
    // front, middle and end. For the 9 characters of "<<think>>" that makes 55 pairs.
    for (std::size_t first = 0; first <= n; ++first) {
      for (std::size_t second = first; second <= n; ++second) {
        EXPECT_EQ(
            rewritten(text_deltas({c.text.substr(0, first), c.text.substr(first, second - first),
                                   c.text.substr(second)}),
                      true),
            c.expected)
            << c.text << " split at " << first << " and " << second;
      }
    }
  }
}

// Upstream block 0 turns into output blocks 0 and 1, so the tool call at upstream 1 becomes 2 and
// the reasoning at upstream 2 becomes 3. Starting the call does not close the open text block;
// that waits for its own stop.
TEST(MiniMaxThinkTagsTest, OtherBlocksFollowTheNewNumbers) {
  MiniMaxStreamState state;
  Events events = text_deltas({"<think>r</think>t"});
  events.pop_back();  // the text block is still open when the call starts
  events.emplace_back(ContentBlockStart{1, ToolCallBlock{"c", "f", Json::object(), {}}});
  events.emplace_back(ToolCallDelta{"f", "c", "{}"});
  // This stop must come out as "stop 1": output block 0 was already closed at "</think>", and the
  // text after it is what is still open.
  events.emplace_back(ContentBlockStop{0, std::nullopt});
  events.emplace_back(ContentBlockStop{1, std::nullopt});
  events.emplace_back(ContentBlockStart{2, ReasoningBlock{}});
  events.emplace_back(ReasoningDelta{2, "more"});
  events.emplace_back(ContentBlockStop{2, std::nullopt});
  events.emplace_back(Finish{FinishReason::ToolCall, std::nullopt, {}});
  EXPECT_EQ(rewritten(std::move(events), state),
            (Lines{"start 0 " + std::string(kReasoningStart), "reasoning 0 r", "stop 0",
                   "start 1 " + std::string(kTextStart), "text 1 t",
                   R"(start 2 {"type":"tool_call","id":"c","name":"f","arguments":{}})",
                   "call f c {}", "stop 1", "stop 2", "start 3 " + std::string(kReasoningStart),
                   "reasoning 3 more", "stop 3", "finish tool_call"}));
  // A stopped text block leaves no entry behind, while next_index stays at 4, one past the last
  // number handed out.
  EXPECT_TRUE(state.texts.empty());
  EXPECT_EQ(state.next_index, 4u);
}

// One state runs through three batches, so the output numbers go 0 and 1, then 2, then 3. The last
// batch uses upstream index 0 again and still gets a new number, since Done ended the earlier
// block of that index.
TEST(MiniMaxThinkTagsTest, TextWithoutStartOrOnlyInItsStop) {
  MiniMaxStreamState state;
  // Deltas without a start are split all the same; Done closes the block.
  Events no_start = text_deltas({"<think>a", "</think>b"}, false);
  // Done takes the place of the stop, so closing output block 1 is left to Done, and "stop 1" must
  // come before "done".
  no_start.back() = Done{};
  EXPECT_EQ(rewritten(std::move(no_start), state),
            (Lines{"start 0 " + std::string(kReasoningStart), "reasoning 0 a", "stop 0",
                   "start 1 " + std::string(kTextStart), "text 1 b", "stop 1", "done"}));
  // Numbers go on across batches of one call; a stop holding all the text feeds it.
  EXPECT_EQ(rewritten({ContentBlockStart{5, TextBlock{}},
                       ContentBlockStop{5, TextBlock{"<think>x</think>"}}},
                      state),
            (Lines{"start 2 " + std::string(kReasoningStart), "reasoning 2 x", "stop 2"}));
  // After deltas, the stop's copy of the text is not fed again.
  EXPECT_EQ(rewritten({ContentBlockStart{0, TextBlock{}}, TextDelta{0, "y"},
                       ContentBlockStop{0, TextBlock{"y"}}},
                      state),
            (Lines{"start 3 " + std::string(kTextStart), "text 3 y", "stop 3"}));
}

}  // namespace
}  // namespace qb::api_bridge::providers::minimax::think_tags
