/*
 * Checks how SSE text is read into JSON events and how neutral events are written back as SSE
 * text. Most reader tests go through read_all, which pushes an input in chunks, drains the reader
 * after each chunk and folds the results into an Outcome that can be compared and printed. The
 * table of framing cases serves two tests: one runs each case under several splits, the other
 * joins the cases that end waiting into a single stream. The remaining tests drive the reader or
 * sse_frame directly, and the last one feeds written frames back to the reader.
 */
#include "qb-ai-api-bridge/sse/sse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/sse/split_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::sse {
namespace {

using json::Json;
using neutral::BridgeSseEvent;
using testing::every_byte;
using wire::testing::compact;
using wire::testing::j;

// What a reader made of a whole input: each event as "name|compact data", then how it ended:
// "more" (waiting for bytes), "done" (the end marker) or the error text.
struct Outcome {
  // Filled even when the input ends in an error, so a test also checks what came out before the
  // failure. An unnamed event starts with the bar, as in "|[2]".
  std::vector<std::string> events;
  std::string end;
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print a mismatch as text, such as "[|1] [|2] end: more".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const std::string& e : o.events) os << "[" << e << "] ";
  return os << "end: " << o.end;
}

// Feeds `input` cut at the given offsets (ascending) and reads every event after each chunk.
Outcome read_all(std::string_view input, const std::vector<std::size_t>& cuts,
                 std::size_t max_event_bytes = kMaxSseEventBytes) {
  SseReader reader(max_event_bytes);
  Outcome out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The input's size is the last cut, so an empty list of cuts means one chunk. A cut past that
  // size would make substr throw, and a falling one would wrap the unsigned to - from.
  ends.push_back(input.size());
  for (std::size_t to : ends) {
    reader.push(input.substr(from, to - from));
    from = to;
    // One chunk may complete several events or none, so the reader is drained until it asks for
    // bytes.
    for (;;) {
      auto step = reader.next();
      if (!step) {
        // The chunks after an error or the end marker are not pushed; reading on past those points
        // has its own test below.
        out.end = step.error().message();
        return out;
      }
      if (*step == SseReader::Step::NeedMore) break;
      if (*step == SseReader::Step::Done) {
        out.end = "done";
        return out;
      }
      // Name and data are turned into text now, because the next step replaces both.
      out.events.push_back(std::string(reader.event_name()) + "|" + compact(reader.data()));
    }
  }
  out.end = "more";
  return out;
}

std::vector<std::size_t> random_cuts(std::string_view body, std::mt19937& rng) {
  return testing::random_cuts(body, rng, 7);
}

struct Case {
  const char* label;
  std::string input;
  Outcome expected;
};

const std::vector<Case>& framing_cases() {
  // Two rows worth tracing: "data:  [1," loses one space after the colon and keeps the other,
  // which JSON then skips. The columns in error texts count within the event's data, not the line,
  // so in "{} x" the stray x is column 4. In the UTF-8 row, 0xFF and the lone lead byte 0xC3
  // become one replacement character each.
  static const std::vector<Case> cases = {
      {"events end at a blank line; two in one chunk",
       "data: {\"a\":1}\n\ndata: [2]\n\n",
       {{"|{\"a\":1}", "|[2]"}, "more"}},
      {"CRLF line ends", "data: 1\r\n\r\ndata: 2\r\n\r\n", {{"|1", "|2"}, "more"}},
      {"CR line ends", "data: 1\r\rdata: 2\r\r", {{"|1", "|2"}, "more"}},
      {"mixed line ends", "data: 1\r\n\ndata: 2\n\r\ndata: 3\r\r\n", {{"|1", "|2", "|3"}, "more"}},
      {"comments and other fields are skipped",
       ": keep-alive\n\nid: 7\nretry: 100\n: note\ndata: {\"x\":true}\nfoo: bar\n\n",
       {{"|{\"x\":true}"}, "more"}},
      {"data lines join with a line feed",
       "data: {\"a\":\ndata:  [1,\ndata: 2]}\n\n",
       {{"|{\"a\":[1,2]}"}, "more"}},
      {"an empty first data line still joins", "data:\ndata: 5\n\n", {{"|5"}, "more"}},
      {"no space, several spaces and tabs after the colon",
       "data:1\n\ndata:     2\n\ndata:\t 3\n\n",
       {{"|1", "|2", "|3"}, "more"}},
      {"event names belong to their own event",
       "event: message_start\ndata: {\"type\":\"message_start\"}\n\ndata: {}\n\n",
       {{"message_start|{\"type\":\"message_start\"}", "|{}"}, "more"}},
      {"the last event line names the event", "event: a\nevent:b\ndata: 1\n\n", {{"b|1"}, "more"}},
      {"a block without data gives nothing",
       "event: ping\n\ndata:\n\n\n\n\ndata: 1\n\n",
       {{"|1"}, "more"}},
      {"field names are exact", "Data: 1\ndata 2\n data: 3\ndata: 4\n\n", {{"|4"}, "more"}},
      {"the end marker stops reading", "data: 1\n\ndata: [DONE]\n\ndata: 2\n\n", {{"|1"}, "done"}},
      {"the end marker with white space around it", "data:  [DONE] \n\n", {{}, "done"}},
      {"an event cut off by the end of the stream is not read",
       "data: 1\n\ndata: 2\n",
       {{"|1"}, "more"}},
      {"invalid JSON stops the stream after the events before it",
       "data: 1\n\ndata: {\n\ndata: 2\n\n",
       {{"|1"}, "upstream sent invalid SSE JSON: EOF while parsing an object at line 1 column 1"}},
      {"trailing text after the JSON is invalid",
       "data: {} x\n\n",
       {{}, "upstream sent invalid SSE JSON: trailing characters at line 1 column 4"}},
      {"invalid UTF-8 becomes the replacement character",
       "data: \"a\xFF\xC3\"\n\n",
       {{"|\"a\xEF\xBF\xBD\xEF\xBF\xBD\""}, "more"}},
      {"valid UTF-8 is kept",
       "data: \"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n\n",
       {{"|\"caf\xC3\xA9 \xF0\x9F\x98\x80\""}, "more"}},
  };
  return cases;
}

TEST(SseReader, FramingIsTheSameWholeByteByByteAndInRandomSplits) {
  // A fixed seed repeats the same splits from run to run, so a failure can be reproduced.
  std::mt19937 rng(20261218);
  for (const Case& c : framing_cases()) {
    EXPECT_EQ(read_all(c.input, {}), c.expected) << c.label << " (whole)";
    EXPECT_EQ(read_all(c.input, every_byte(c.input)), c.expected) << c.label << " (bytes)";
    for (int round = 0; round < 20; ++round) {
      // The cuts are drawn outside the assertion, and ASSERT stops at the first bad split instead
      // of reporting up to twenty for one case.
      const auto cuts = random_cuts(c.input, rng);
      ASSERT_EQ(read_all(c.input, cuts), c.expected) << c.label << " (random split)";
    }
  }
}

TEST(SseReader, AllCasesInOneStreamGiveTheirEventsInOrder) {
  // The cases that leave the reader waiting, run back to back: no state leaks between events.
  std::string stream;
  Outcome expected{{}, "more"};
  // The suffix "2\n" picks out the cut-off case, which also ends in "more": its open "data: 2"
  // line would join the first data line of the case after it.
  for (const Case& c : framing_cases()) {
    // Cases that end early, or inside an event, would swallow the cases after them.
    if (c.expected.end != "more" || c.input.ends_with("2\n")) continue;
    stream += c.input;
    expected.events.insert(expected.events.end(), c.expected.events.begin(),
                           c.expected.events.end());
  }
  std::mt19937 rng(7);
  EXPECT_EQ(read_all(stream, {}), expected);
  EXPECT_EQ(read_all(stream, random_cuts(stream, rng)), expected);
}

TEST(SseReader, CrlfSplitBetweenChunksIsOneLineEnd) {
  // "\r" ends a chunk: whether "\n" follows is known only with the next chunk.
  const Outcome one{{"|1"}, "more"};
  // "data: 1" fills bytes 0 to 6 and "\r" is byte 7, so a cut at 8 parts the first "\r\n"; the cut
  // at 10 below parts the second one too.
  EXPECT_EQ(read_all("data: 1\r\n\r\n", {8}), one);
  EXPECT_EQ(read_all("data: 1\r\n\r\n", {8, 10}), one);
  // Were the "\n" after a chunk's last "\r" a blank line, "[1," would end an event and fail.
  EXPECT_EQ(read_all("data: [1,\r\ndata: 2]\r\n\r\n", {10, 20}), (Outcome{{"|[1,2]"}, "more"}));
}

TEST(SseReader, EventSizeLimit) {
  const std::string small = "data: [1,2,3]\n\n";  // 15 bytes
  // The limit is inclusive: 13 bytes of text and two line ends make exactly 15.
  EXPECT_EQ(read_all(small, {}, 15), (Outcome{{"|[1,2,3]"}, "more"}));
  // A line end counts one byte however it is written, and wherever the chunks split it.
  const std::string crlf = "data: [1,2,3]\r\n\r\n";
  // These are 17 raw bytes, but each "\r\n" counts once, so the event still measures 15.
  EXPECT_EQ(read_all(crlf, {}, 15), (Outcome{{"|[1,2,3]"}, "more"}));
  EXPECT_EQ(read_all(crlf, every_byte(crlf), 15), (Outcome{{"|[1,2,3]"}, "more"}));
  // Cuts 14 and 16 part both line ends of the first event, and 29 falls just before the closing
  // bracket of the second. The second event passes only if the count starts afresh after the
  // first.
  EXPECT_EQ(read_all(crlf + crlf, {14, 16, 29}, 15), (Outcome{{"|[1,2,3]", "|[1,2,3]"}, "more"}));
  const std::string too_large = "upstream SSE event exceeds 14 bytes";
  EXPECT_EQ(read_all(small, {}, 14), (Outcome{{}, too_large}));
  // Also while the event is still arriving, without any line end yet.
  EXPECT_EQ(read_all("data: [1,2,3,4,5,6,7,8", {}, 14), (Outcome{{}, too_large}));
  // Lines that give no data count too; earlier events do not.
  EXPECT_EQ(read_all(": 0123456789\ndata: 1\n\n", {}, 14), (Outcome{{}, too_large}));
  // Each event measures exactly 9 bytes, so a single byte carried over from the one before would
  // break the limit. The cuts reach only into the first two events; the third arrives in one
  // chunk.
  EXPECT_EQ(read_all("data: 1\n\ndata: 2\n\ndata: 3\n\n", every_byte("data: 1\n\ndata: 2\n\n"), 9),
            (Outcome{{"|1", "|2", "|3"}, "more"}));
}

TEST(SseReader, NestingBeyondTheReadersLimitFails) {
  // 127 nested arrays are the deepest accepted input; the expected error below names column 128,
  // the bracket that opens one level more.
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  auto ok = read_all("data: " + deep_ok + "\n\n", {});
  EXPECT_EQ(ok.end, "more");
  EXPECT_EQ(ok.events.size(), 1u);
  // The depth is far beyond the limit to show that parsing stops at the limit and does not recurse
  // through the whole input. The event must stay under the default size limit, or the size error
  // would come first.
  const std::string too_deep = "data: " + std::string(100000, '[') + "\n\n";
  EXPECT_EQ(read_all(too_deep, {}),
            (Outcome{{},
                     "upstream sent invalid SSE JSON: recursion limit exceeded at line 1 "
                     "column 128"}));
}

TEST(SseReader, AfterTheEndOrAnErrorNothingMoreIsRead) {
  SseReader done;
  done.push("data: [DONE]\n\n");
  EXPECT_EQ(done.next(), SseReader::Step::Done);
  // A push after the end is accepted, but its event must not surface: next() keeps answering Done.
  done.push("data: 1\n\n");
  EXPECT_EQ(done.next(), SseReader::Step::Done);

  SseReader failed;
  failed.push("data: nope\n\ndata: 1\n\n");
  auto first = failed.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), SseError::Kind::InvalidJson);
  // Valid events wait both behind the bad one and in this later push. The reader must skip neither
  // way forward and repeat its first error.
  failed.push("data: 2\n\n");
  auto again = failed.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), first.error().message());
}

TEST(SseReader, DataCanBeMovedOutOfTheReader) {
  SseReader reader;
  reader.push("event: a\ndata: {\"k\":[1]}\n\nevent: b\ndata: {\"k\":[2]}\n\n");
  ASSERT_EQ(reader.next(), SseReader::Step::Event);
  // Copied before the next step, after which the reader reports the second event's name.
  const std::string first_name(reader.event_name());
  // Moving the value out must not disturb the reader, and the moved value must stay intact when
  // the second event is read.
  Json first = std::move(reader.data());
  ASSERT_EQ(reader.next(), SseReader::Step::Event);
  EXPECT_EQ(first_name, "a");
  EXPECT_EQ(compact(first), R"({"k":[1]})");
  EXPECT_EQ(reader.event_name(), "b");
  EXPECT_EQ(compact(reader.data()), R"({"k":[2]})");
  EXPECT_EQ(reader.next(), SseReader::Step::NeedMore);
}

TEST(SseFrame, WritesOneEventAfterWhatTheBufferHolds) {
  struct FrameCase {
    std::optional<std::string> name;
    std::string data;
    std::string frame;
  };
  const std::vector<FrameCase> cases = {
      {"message_start", R"({"type":"message_start"})",
       "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"},
      {std::nullopt, R"({"type":"response.created","response":{"id":"r"}})",
       "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}"
       "\n\n"},
      // The event's own name holds over the data's type.
      {"content_block_delta", R"({"type":"other"})",
       "event: content_block_delta\ndata: {\"type\":\"other\"}\n\n"},
      {std::nullopt, R"({"type":7,"a":1})", "data: {\"type\":7,\"a\":1}\n\n"},
      {std::nullopt, R"({"choices":[]})", "data: {\"choices\":[]}\n\n"},
      {std::nullopt, R"([{"type":"x"}])", "data: [{\"type\":\"x\"}]\n\n"},
      {std::nullopt, R"({"text":"a\nb \u00e9"})", "data: {\"text\":\"a\\nb \xC3\xA9\"}\n\n"},
  };
  for (const FrameCase& c : cases) {
    std::string out = "kept";
    sse_frame(BridgeSseEvent{c.name, j(c.data)}, out);
    EXPECT_EQ(out, "kept" + c.frame) << c.data;
  }
  std::string example;
  sse_frame(BridgeSseEvent{"message_start", j(R"({"type":"message_start"})")}, example);
  EXPECT_EQ(example.size(), 53u);
}

TEST(SseFrame, FramesReadBackAsTheSameEvents) {
  // The second event holds two line feeds in its text; written raw they would look like a blank
  // line and end the frame early.
  std::vector<BridgeSseEvent> events = {
      {"message_start", j(R"({"type":"message_start","message":{"id":"m"}})")},
      {std::nullopt, j(R"({"choices":[{"delta":{"content":"line\n\nbreak"}}]})")},
      {std::nullopt, j(R"({"type":"response.output_text.delta","delta":"x"})")},
  };
  std::string body;
  for (const BridgeSseEvent& e : events) sse_frame(e, body);
  SseReader reader;
  reader.push(body);
  for (const BridgeSseEvent& e : events) {
    ASSERT_EQ(reader.next(), SseReader::Step::Event);
    const Json* type = json::find_member(e.data, "type");
    // The name read back follows the rule for writing: the event's own name, else the data's type,
    // else empty.
    EXPECT_EQ(reader.event_name(), e.event ? *e.event : type ? type->get<std::string>() : "");
    EXPECT_EQ(reader.data(), e.data);
  }
  // The last frame must be complete and leave no further event behind.
  EXPECT_EQ(reader.next(), SseReader::Step::NeedMore);
}

}  // namespace
}  // namespace qb::api_bridge::sse
