/*
 * Runs the Kimi request rewrite over JSON bodies and the stream fix-up over event lists, comparing
 * compact text in both cases. The stream tests build upstream events, pass them through a state
 * and turn the result into one line per event. Small helpers write the marked-up section on the
 * input side and the expected lines on the output side. Tests that split a stream over several
 * batches keep one state between the calls, because numbering and held text carry over.
 */
#include "qb-ai-api-bridge/providers/kimi.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/providers/events_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers {
namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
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
using wire::testing::compact;
using wire::testing::j;

// The cases fix that model names match exactly, so "Kimi-Code" stays, and that a model that is no
// string is left alone. An existing thinking object is replaced whole, which drops its
// budget_tokens, but keeps its place among the members.
TEST(KimiRewriteTest, RenamesCodingModelsAndDisablesThinkingInPlace) {
  struct Case {
    std::string_view body;
    std::string_view rewritten;
  } cases[] = {
      {R"({"model":"kimi-code","max_tokens":5})",
       R"({"model":"kimi-for-coding","max_tokens":5,"thinking":{"type":"disabled"}})"},
      {R"({"model":"k2p5"})", R"({"model":"kimi-for-coding","thinking":{"type":"disabled"}})"},
      {R"({"model":"Kimi-Code"})", R"({"model":"Kimi-Code","thinking":{"type":"disabled"}})"},
      {R"({"thinking":{"type":"enabled","budget_tokens":9},"model":7,"x":1})",
       R"({"thinking":{"type":"disabled"},"model":7,"x":1})"},
      {R"([{"model":"k2p5"}])", R"([{"model":"k2p5"}])"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    kimi::rewrite_request(body);
    EXPECT_EQ(compact(body), c.rewritten);
  }
}

using Events = std::vector<BridgeStreamEvent>;
using Lines = std::vector<std::string>;

// One upstream text block at `index` fed as `pieces` deltas, stopped, then the message's end.
Events text_block(std::uint64_t index, const std::vector<std::string>& pieces) {
  Events events{ContentBlockStart{index, TextBlock{}}};
  // Each piece becomes a delta of its own, so callers choose where markers are split.
  for (const auto& piece : pieces) events.emplace_back(TextDelta{index, piece});
  // The stop carries no block, so the text can come only from the deltas.
  events.emplace_back(ContentBlockStop{index, std::nullopt});
  events.emplace_back(Finish{FinishReason::Stop, std::nullopt, {}});
  return events;
}

// Takes the events by value because the fix-up replaces the list in place. The caller's state lets
// a test feed a stream in several batches and inspect what is left.
Lines rewritten(Events events, kimi::KimiStreamState& state) {
  kimi::rewrite_stream_events(state, events);
  return testing::lines(events);
}

// Starts from a fresh state, for streams given whole in one batch; output numbers begin at 0.
Lines rewritten(Events events) {
  kimi::KimiStreamState state;
  return rewritten(std::move(events), state);
}

// What a text that is no tool-call section becomes: itself, as one text block at 0.
Lines passed_through(const std::string& text) {
  // The same serialized block is expected at the start and at the stop, because text held to its
  // end is sent with its full content in both.
  const std::string block = compact(serialize(ContentBlock{TextBlock{text}}));
  Lines out{"start 0 " + block};
  // Empty text still gives a start and a stop, but no delta between them.
  if (!text.empty()) out.push_back("text 0 " + text);
  out.push_back("stop 0 " + block);
  out.push_back("finish stop");
  return out;
}

// Neither argument is checked or trimmed, so broken headers and arguments can be written with it
// too.
std::string call(std::string_view header, std::string_view arguments) {
  return "<|tool_call_begin|>" + std::string(header) + "<|tool_call_argument_begin|>" +
         std::string(arguments) + "<|tool_call_end|>";
}

// Wraps any text in the two section markers, including text that is no valid call.
std::string section(std::string_view calls) {
  return "<|tool_calls_section_begin|>" + std::string(calls) + "<|tool_calls_section_end|>";
}

// The three lines expected for one call: start, call and stop, with the full block in the first
// and last.
Lines call_lines(std::uint64_t index, std::string_view id, std::string_view name,
                 std::string_view arguments) {
  // The JSON is joined without escaping, so id and name must need none, and arguments must already
  // be in compact form to match.
  const std::string block = R"({"type":"tool_call","id":")" + std::string(id) + R"(","name":")" +
                            std::string(name) + R"(","arguments":)" + std::string(arguments) + "}";
  const std::string at = std::to_string(index);
  return {"start " + at + " " + block,
          "call " + std::string(name) + " " + std::string(id) + " " + std::string(arguments),
          "stop " + at + " " + block};
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each text goes through as a single delta at index 0. The valid sections cover white space around
// markers, headers and arguments, as well as the ways a header gives its name; the rejected ones
// each break the grammar at one point.
TEST(KimiStreamTest, ToolCallSections) {
  struct Case {
    std::string text;
    Lines expected;  // empty: the text passes through
  } cases[] = {
      {section(call("functions.get_weather:0", R"( {"city":"Paris"} )")),
       concat({call_lines(0, "functions.get_weather:0", "functions.get_weather",
                          R"({"city":"Paris"})"),
               {"finish tool_call"}})},
      {" \n" +
           section("\n " + call(" get_weather: ", "{}") + " \n" +
                   call("get_weather:12", R"({"a":[1]})") + " ") +
           "\n",
       concat({call_lines(0, "get_weather:", "get_weather", "{}"),
               call_lines(1, "get_weather:12", "get_weather", R"({"a":[1]})"),
               {"finish tool_call"}})},
      {section(call("ns:tool:x1", "{}")),
       concat({call_lines(0, "ns:tool:x1", "ns:tool:x1", "{}"), {"finish tool_call"}})},
      {section(call("plain", "{}")),
       concat({call_lines(0, "plain", "plain", "{}"), {"finish tool_call"}})},
      // Prose after the section, or anything off the grammar, leaves the text as it is.
      // Prose before it is known at once: the text streams without waiting for its end.
      {"Sure: " + section(call("f", "{}")),
       {R"(start 0 {"type":"text","text":""})", "text 0 Sure: " + section(call("f", "{}")),
        "stop 0", "finish stop"}},
      {section(call("f", "{}")) + " done", {}},
      {section(call(":7", "{}")), {}},
      {section(call(" : ", "{}")), {}},
      {section(call("  ", "{}")), {}},
      {section(call("f", "[1]")), {}},
      {section(call("f", R"("s")")), {}},
      {section(call("f", "3")), {}},
      {section(call("f", "{oops")), {}},
      {section(call("f", "")), {}},
      {section(""), {}},
      {section(" "), {}},
      {section(call("f", "{}") + "junk"), {}},
      {section("<|tool_call_begin|>f<|tool_call_argument_begin|>{}"), {}},
      {section("<|tool_call_begin|>f{}<|tool_call_end|>"), {}},
      {"<|tool_calls_section_begin|><|tool_calls_section_end|", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Texts that are rejected only at their stop share one expected shape, so their rows leave the
    // lines empty. The prose-first row needs its own lines because it is released early and its
    // start block is empty.
    const Lines expected = c.expected.empty() ? passed_through(c.text) : c.expected;
    EXPECT_EQ(rewritten(text_block(0, {c.text})), expected) << c.text;
  }
}

// Cuts one text of two calls into three deltas at many places and expects the result of the uncut
// text each time.
TEST(KimiStreamTest, SplitMarkersGiveTheSameCalls) {
  const std::string text = section(call("functions.read:3", R"({"path":"a b"})") + call("x", "{}"));
  const Lines whole = rewritten(text_block(0, {text}));
  // Two calls of three lines each and the finish line make 7; this guards against comparing
  // results that are equal but wrong.
  ASSERT_EQ(whole.size(), 7u);
  for (std::size_t first = 0; first <= text.size(); ++first) {
    // The first cut visits each position, the second moves on in steps of 7 to limit the number of
    // runs. Equal cuts, and cuts at 0 or at the end, also feed empty deltas.
    for (std::size_t second = first; second <= text.size(); second += 7) {
      EXPECT_EQ(rewritten(text_block(0, {text.substr(0, first), text.substr(first, second - first),
                                         text.substr(second)})),
                whole)
          << first << " " << second;
    }
  }
}

TEST(KimiStreamTest, CallsNumberedInOutputOrder) {
  // Three reasoning blocks take 0..2; the section at upstream index 3 gives calls 3 and 4, and a
  // later upstream block continues after them.
  Events events;
  for (std::uint64_t k = 0; k < 3; ++k) {
    events.emplace_back(ContentBlockStart{k, ReasoningBlock{}});
    events.emplace_back(ReasoningDelta{k, "r"});
    events.emplace_back(ContentBlockStop{k, std::nullopt});
  }
  // The list is a start, two deltas, a stop and a Finish, so index 1 is the first delta.
  Events tail =
      text_block(3, {section(call("a:0", "{}")), call("b:1", "{}") + "<|tool_calls_section_end|>"});
  // Replaces the first delta by one without the end marker, so that both deltas together form a
  // single section with two calls.
  tail[1] = TextDelta{3, "<|tool_calls_section_begin|>" + call("a:0", "{}")};
  // Leaves out the Finish of text_block, because another block follows before the message ends.
  events.insert(events.end(), tail.begin(), tail.end() - 1);
  events.emplace_back(ContentBlockStart{4, ReasoningBlock{}});
  events.emplace_back(ContentBlockStop{4, std::nullopt});
  events.emplace_back(Finish{FinishReason::Stop, std::nullopt, {}});
  // The second Finish shows that the tool-call mark is cleared by the first: it keeps its length
  // reason.
  events.emplace_back(Finish{FinishReason::Length, std::nullopt, {}});
  Lines expected;
  for (int k = 0; k < 3; ++k) {
    expected.insert(expected.end(),
                    {"start " + std::to_string(k) + R"( {"type":"reasoning"})",
                     "reasoning " + std::to_string(k) + " r", "stop " + std::to_string(k)});
  }
  // Upstream index 4 comes out as 5, since the one text block at 3 used up two numbers.
  expected =
      concat({expected,
              call_lines(3, "a:0", "a", "{}"),
              call_lines(4, "b:1", "b", "{}"),
              {R"(start 5 {"type":"reasoning"})", "stop 5", "finish tool_call", "finish length"}});
  EXPECT_EQ(rewritten(std::move(events)), expected);
}

TEST(KimiStreamTest, HeldBackTextTakesItsNumberWhenFinished) {
  // A chat upstream: text at 0 that may still open a section is still open when a real tool call
  // starts at 1.
  kimi::KimiStreamState state;
  // The text block is held without a number, so the tool call at upstream index 1 goes out as 0.
  Lines first = rewritten(
      {ContentBlockStart{0, TextBlock{}}, TextDelta{0, " <|tool_calls"},
       ContentBlockStart{1, ToolCallBlock{"c1", "f", Json(), {}}}, ToolCallDelta{"f", "c1", "{}"}},
      state);
  // Nothing of the held text may show up in this batch.
  EXPECT_EQ(first, (Lines{R"(start 0 {"type":"tool_call","id":"c1","name":"f","arguments":null})",
                          "call f c1 {}"}));
  // The text block gets no stop of its own; Done has to flush it.
  Lines second = rewritten({ContentBlockStop{1, std::nullopt}, Done{}}, state);
  // The stop for upstream index 1 is mapped to 0, and the flushed text then takes 1. Its leading
  // space is kept, because trimming serves only the section test.
  EXPECT_EQ(second, (Lines{"stop 0", R"(start 1 {"type":"text","text":" <|tool_calls"})",
                           "text 1  <|tool_calls",
                           R"(stop 1 {"type":"text","text":" <|tool_calls"})", "done"}));
  EXPECT_TRUE(state.buffers.empty());
}

TEST(KimiStreamTest, TextThatCannotOpenASectionStreamsAtOnce) {
  // Held only while it may still be the opening marker: the first byte off the marker releases
  // it, and later deltas pass as they come, numbered where the release put the block.
  kimi::KimiStreamState state;
  // Leading white space does not count, and "<|tool_" still begins the marker, so the batch gives
  // no events.
  EXPECT_EQ(rewritten({ContentBlockStart{0, TextBlock{}}, TextDelta{0, "\n<|tool_"}}, state),
            Lines{});
  // The "x" completes "<|tool_x", which can no longer be the marker. All text held so far goes out
  // as one delta, newline included, while " more" follows as a delta of its own.
  EXPECT_EQ(rewritten({TextDelta{0, "x"}, TextDelta{0, " more"},
                       ContentBlockStart{1, ToolCallBlock{"c1", "f", Json(), {}}}},
                      state),
            (Lines{R"(start 0 {"type":"text","text":""})", "text 0 \n<|tool_x", "text 0  more",
                   R"(start 1 {"type":"tool_call","id":"c1","name":"f","arguments":null})"}));
  // A block the upstream never stops is stopped at the finish; a plain stop passes renumbered.
  EXPECT_EQ(rewritten({Finish{FinishReason::Stop, std::nullopt, {}}}, state),
            (Lines{"stop 0", "finish stop"}));
  // The state is still the one from above with two numbers used, so this block gets 2. "Hi" is
  // released on its first delta, and the stop keeps the block it came with.
  EXPECT_EQ(rewritten({ContentBlockStart{2, TextBlock{}}, TextDelta{2, "Hi"},
                       ContentBlockStop{2, TextBlock{"Hi"}}, Done{}},
                      state),
            (Lines{R"(start 2 {"type":"text","text":""})", "text 2 Hi",
                   R"(stop 2 {"type":"text","text":"Hi"})", "done"}));
  // One block left the set through the Finish, the other through its own stop.
  EXPECT_TRUE(state.released.empty());
}

// Covers both uses of the block in a stop event: as the source of the text when no delta came, and
// as the closing block of text already sent.
TEST(KimiStreamTest, TextOnlyInTheStopEventIsStillParsed) {
  const std::string text = section(call("f:0", R"({"q":1})"));
  // Only the text of the stop block holds the section; the text of the start block must leave no
  // trace in the output.
  Events events{ContentBlockStart{2, TextBlock{"ignored"}}, ContentBlockStop{2, TextBlock{text}},
                Finish{FinishReason::Stop, std::nullopt, {}}};
  EXPECT_EQ(rewritten(std::move(events)),
            concat({call_lines(0, "f:0", "f", R"({"q":1})"), {"finish tool_call"}}));

  // Plain text keeps the closing block it came with.
  Events plain{ContentBlockStart{0, TextBlock{}}, TextDelta{0, "hi"},
               ContentBlockStop{0, TextBlock{"closing"}}};
  // The closing text differs from the delta on purpose: it shows that the stop block is passed on
  // and not rebuilt from "hi".
  EXPECT_EQ(rewritten(std::move(plain)), (Lines{R"(start 0 {"type":"text","text":""})", "text 0 hi",
                                                R"(stop 0 {"type":"text","text":"closing"})"}));
}

}  // namespace
}  // namespace qb::api_bridge::providers
