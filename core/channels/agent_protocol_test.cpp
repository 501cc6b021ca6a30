/*
 * Checks the scanner by feeding it lists of chunks and comparing the joined visible text and the
 * outcome, so it does not matter which chunk released which text. One table fixes the expected
 * results, one test follows a single scanner step by step, and another cuts messages at every
 * position and compares them with the uncut run. The remaining tests give the stateless helpers
 * whole inputs. Error texts are compared literally, so rewording a message in the code means
 * changing it here too.
 */
#include "core/channels/agent_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::channels::agent_protocol {
namespace {

using Kind = AgentProtocolOutcome::Kind;

const std::string kBlock = R"({"protocol":"qb-agent-protocol","kind":"report"})";
// Must stay below kBlock: both are built at run time, in the order in which they are defined here.
const std::string kWrapped = "<qb-agent-protocol>" + kBlock + "</qb-agent-protocol>";

struct Seen {
  std::string shown;  // everything fed out, then the trailing text
  AgentProtocolOutcome outcome;
};

// Takes the scanner from outside and ends with finish, so the scanner is idle again on return. The
// trailing text is added last, because it is what was held back behind everything already shown.
Seen run(ProtocolScanner& scanner, const std::vector<std::string>& chunks) {
  Seen r;
  for (const auto& chunk : chunks) r.shown += scanner.feed(chunk);
  ScanResult end = scanner.finish();
  r.shown += end.trailing;
  r.outcome = std::move(end.outcome);
  return r;
}

Seen run(const std::vector<std::string>& chunks) {
  ProtocolScanner scanner;
  return run(scanner, chunks);
}

// One row of the scanner table: `shown` is the visible text of the whole message, trailing part
// included, not that of a single chunk.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::string shown;
  AgentProtocolOutcome outcome;
};

TEST(ProtocolScanner, CutsBlocksAndJudgesTheEnvelope) {
  // White space after a block gets the closest look. The ideographic space e3 80 80 is cut after
  // two bytes and completed by the next chunk, so nothing is shown and the block stands; where the
  // message ends after those two bytes, they are shown and the envelope fails. In the two-block
  // row the second block vanishes between its two spaces, giving "a b  c".
  const Case cases[] = {
      {"text then block", {"Done. " + kWrapped}, "Done. ", AgentProtocolOutcome::block(kBlock)},
      {"block content trimmed",
       {"<qb-agent-protocol>\n  " + kBlock + "\n</qb-agent-protocol>"},
       "",
       AgentProtocolOutcome::block(kBlock)},
      {"empty block",
       {"<qb-agent-protocol> </qb-agent-protocol>"},
       "",
       AgentProtocolOutcome::block("")},
      {"newlines after block never shown",
       {"a" + kWrapped, "\n", "\n \t"},
       "a",
       AgentProtocolOutcome::block(kBlock)},
      {"white space chunk before words is shown with them",
       {kWrapped, " ", "\n", "words"},
       " \nwords",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"ideographic space after block",
       {kWrapped, "\xe3\x80", "\x80\n"},
       "",
       AgentProtocolOutcome::block(kBlock)},
      {"message ends inside a character after block",
       {kWrapped, " \xe3\x80"},
       " \xe3\x80",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"words after block shown, error",
       {kWrapped, "\nmore words"},
       "\nmore words",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"two blocks: second removed, error",
       {"a" + kWrapped + " b <qb-agent-protocol>{}</qb-agent-protocol> c"},
       "a b  c",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"opened but never closed",
       {"x <qb-agent-protocol>{\"a\":", "1} never shown"},
       "x ",
       AgentProtocolOutcome::error(std::string(kNotClosedText))},
      {"opening tag inside a block is block text",
       {"<qb-agent-protocol>a<qb-agent-protocol>b</qb-agent-protocol>"},
       "",
       AgentProtocolOutcome::block("a<qb-agent-protocol>b")},
      {"closing tag outside a block is text",
       {"a </qb-agent-protocol> b"},
       "a </qb-agent-protocol> b",
       AgentProtocolOutcome::no_block()},
      {"upper case tag is text",
       {"<QB-AGENT-PROTOCOL>{}</QB-AGENT-PROTOCOL>"},
       "<QB-AGENT-PROTOCOL>{}</QB-AGENT-PROTOCOL>",
       AgentProtocolOutcome::no_block()},
      {"space inside tag is text",
       {"< qb-agent-protocol>{}"},
       "< qb-agent-protocol>{}",
       AgentProtocolOutcome::no_block()},
      {"held prefix given back at the end",
       {"see <qb"},
       "see <qb",
       AgentProtocolOutcome::no_block()},
      {"held prefix of a failed message given back",
       {kWrapped, "x <qb-agent"},
       "x <qb-agent",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"block left open in a failed message is dropped",
       {kWrapped, "x <qb-agent-protocol>secret"},
       "x ",
       AgentProtocolOutcome::error(std::string(kNotFinalText))},
      {"multi-byte text around a tag prefix",
       {"é<", "qb-agent-protocol>{}</qb-agent-protocol>"},
       "é",
       AgentProtocolOutcome::block("{}")},
      {"nothing at all", {}, "", AgentProtocolOutcome::no_block()},
  };
  for (const Case& c : cases) {
    // Names the row in a failure report, since the rows share the same two checks.
    SCOPED_TRACE(c.name);
    Seen r = run(c.chunks);
    EXPECT_EQ(r.shown, c.shown);
    EXPECT_EQ(r.outcome, c.outcome);
  }
}

// Follows one scanner through two messages, checking the return value of each feed. The steps
// depend on each other: a later line relies on what an earlier one left held or collected.
TEST(ProtocolScanner, HoldsBackOnlyWhatMayStartATag) {
  ProtocolScanner scanner;
  // The "<" is held, and the next line gets it back in front of "b", where it can no longer start
  // a tag.
  EXPECT_EQ(scanner.feed("a <"), "a ");
  EXPECT_EQ(scanner.feed("b"), "<b");  // not a tag after all
  EXPECT_EQ(scanner.feed("x <qb-agent-protoco"), "x ");
  // Completes the opening tag from the 17 bytes held by the previous call, so the scanner is now
  // inside a block.
  EXPECT_EQ(scanner.feed("l>"), "");
  EXPECT_EQ(scanner.feed("{}</qb-agent-proto"), "");
  // 18 bytes were collected before this chunk, fewer than the closing tag's 20, so the search
  // starts at 0 and finds the tag at 2, leaving "{}" as the block.
  EXPECT_EQ(scanner.feed("col>"), "");
  EXPECT_EQ(scanner.finish(), (ScanResult{AgentProtocolOutcome::block("{}"), ""}));
  // Idle again: the next message starts clean.
  EXPECT_EQ(scanner.feed("next"), "next");
  EXPECT_EQ(scanner.finish(), (ScanResult{AgentProtocolOutcome::no_block(), ""}));
}

// Every message, cut into two or three chunks at every pair of byte positions, shows the same
// text and ends with the same outcome as when it is fed whole; in particular no byte of a tag or
// a block reaches the visible text, also after a block has closed or the envelope has failed.
TEST(ProtocolScanner, ChunkBoundariesNeverChangeTheResult) {
  // Each message stresses a different cut: a second block after the envelope failed, a block left
  // open in a failed message, a "<" directly before a tag, "</" directly before a closing tag, an
  // unfinished opening tag at the end, and three-byte white space with and without words after it.
  const std::string messages[] = {
      "Done. " + kWrapped + "\n",
      "a" + kWrapped + " tail <qb-agent-protocol>hidden</qb-agent-protocol> end",
      "a" + kWrapped + "b<qb-agent-protocol>x</qb-agent-protocol><qb-agent-protocol>y",
      "<<qb-agent-protocol>{}</</qb-agent-protocol>",
      "x </qb-agent-protocol> <qb-agent-protoc",
      kWrapped + " \xe3\x80\x80\n\t",
      kWrapped + " \xe2\x80\xa8 x",
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // The uncut run is the yardstick, so this test proves only that cuts make no difference; the
    // table test above fixes what the results are.
    const Seen whole = run({message});
    for (std::size_t i = 0; i <= message.size(); ++i) {
      // j starts at i and both run up to the size, so empty chunks occur at the front, in the
      // middle and at the end. A message of n bytes is cut in (n + 1)(n + 2) / 2 ways, for example
      // 1,326 for 50 bytes.
      for (std::size_t j = i; j <= message.size(); ++j) {
        const Seen cut = run({message.substr(0, i), message.substr(i, j - i), message.substr(j)});
        // ASSERT stops at the first difference; otherwise one fault could report thousands of
        // cuts.
        ASSERT_EQ(cut.shown, whole.shown) << "cut at " << i << "," << j;
        ASSERT_EQ(cut.outcome, whole.outcome) << "cut at " << i << "," << j;
      }
    }
    ProtocolScanner scanner;
    std::vector<std::string> bytes;
    // One byte per chunk is the longest possible split of a tag. It also exercises the trimming of
    // discarded blocks: "x" and 19 bytes of the closing tag make 20, the "x" is erased, and the
    // final ">" still completes the tag.
    for (char c : message) bytes.emplace_back(1, c);
    const Seen by_byte = run(scanner, bytes);
    EXPECT_EQ(by_byte.shown, whole.shown);
    EXPECT_EQ(by_byte.outcome, whole.outcome);
    EXPECT_EQ(whole.shown.find("hidden"), std::string::npos);
    // Only the opening tag is ruled out, because a closing tag without an opening one is ordinary
    // text and does appear in one of the messages.
    EXPECT_EQ(whole.shown.find("<qb-agent-protocol>"), std::string::npos);
  }
}

TEST(StripProtocolBlocks, RemovesBlocksOfOnePieceOfText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<qb-agent-protocol>x</qb-agent-protocol>b", "ab"},
      {"a<qb-agent-protocol>x</qb-agent-protocol>b<qb-agent-protocol>y</qb-agent-protocol>c",
       "abc"},
      {"a<qb-agent-protocol>never closed", "a"},
      {"a</qb-agent-protocol>b", "a</qb-agent-protocol>b"},
      {"no tags at all", "no tags at all"},
      {"", ""},
  };
  // The input is streamed as the failure note, which identifies the row.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_protocol_blocks(in), out) << in;
}

TEST(ReplaceChunkText, SetsTheContentTextOnly) {
  // Carries members beside and around the text, so the comparison shows that they survive.
  // Comparing compact text also fixes the order of the members.
  const json::Json chunk = json::Json::parse(
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}},"_meta":{"k":1}})");
  EXPECT_EQ(
      json::to_compact(replace_chunk_text(chunk, "new")),
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"new"}},"_meta":{"k":1}})");
  // A content object without a "text" member gets one added.
  const json::Json no_text = json::Json::parse(R"({"update":{"content":{"type":"text"}}})");
  EXPECT_EQ(json::to_compact(replace_chunk_text(no_text, "t")),
            R"({"update":{"content":{"type":"text","text":"t"}}})");
  // Here "content" is an array, so the notification must come back equal to the input.
  const json::Json tool = json::Json::parse(
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","content":[{"type":"text"}]}})");
  EXPECT_EQ(replace_chunk_text(tool, "t"), tool);
}

TEST(ParseAssignment, ReadsAssignmentsAndLeavesOtherKinds) {
  // The extra member "x" is not read, but must still be there in the payload.
  auto ok = parse_assignment(
      R"({"protocol":"qb-agent-protocol","kind":"assignment","to_agent_id":"ta_1","task":"do it","x":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->to_agent_id, "ta_1");
  EXPECT_EQ((*ok)->task, "do it");
  EXPECT_EQ((*ok)->payload["x"], 1);

  // A number as task is not a parse error; it reads as empty text and is left for check_assignment
  // to refuse.
  auto no_task = parse_assignment(
      R"({"protocol":"qb-agent-protocol","kind":"assignment","to_agent_id":"a","task":5})");
  ASSERT_TRUE(no_task.has_value() && no_task->has_value());
  EXPECT_EQ((*no_task)->task, "");

  // Two levels are checked: the outer value says that parsing succeeded, the empty inner one that
  // there is no assignment to carry out.
  auto report = parse_assignment(R"({"protocol":"qb-agent-protocol","kind":"report"})");
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->has_value());

  // The rows follow the order of the checks, each getting further than the one before. A member
  // that is missing and one of the wrong type give the same message, as "kind":3 shows.
  const std::pair<std::string, std::string> errors[] = {
      {"[1]", "qb-agent-protocol payload must be a JSON object"},
      {R"({"kind":"assignment"})", "qb-agent-protocol payload missing string field `protocol`"},
      {R"({"protocol":"other","kind":"assignment"})",
       "protocol field expected `qb-agent-protocol`, got `other`"},
      {R"({"protocol":"qb-agent-protocol","kind":3})",
       "qb-agent-protocol payload missing string field `kind`"},
      {R"({"protocol":"qb-agent-protocol","kind":"assignment"})",
       "qb-agent-protocol payload missing string field `to_agent_id`"},
      {R"({"protocol":"qb-agent-protocol","kind":"assignment","to_agent_id":" \n"})",
       "assignment field `to_agent_id` must not be empty"},
  };
  for (const auto& [in, message] : errors) {
    auto got = parse_assignment(in);
    // Must stop the test here, because error() may only be called when there is no value.
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error(), message);
  }
  auto bad = parse_assignment("{not json");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().starts_with("invalid qb-agent-protocol JSON: ")) << bad.error();
}

TEST(CheckAssignment, ChecksMembersInOrder) {
  // Only turn_id is set, the one member of the agent that check_assignment reads.
  workspace::threads::ThreadAgent agent;
  agent.turn_id = "turn-2";
  // `extra` is pasted in behind the last member, so it has to bring its own leading comma.
  auto assignment = [](std::string_view extra) {
    return json::Json::parse(
        std::string(R"({"protocol":"qb-agent-protocol","kind":"assignment","turn_id":"turn-2",)") +
        R"("to_agent_id":"ta_1")" + std::string(extra) + "}");
  };
  // Exactly at the limit, so padding it with spaces still passes, which shows that trimming comes
  // before counting, while one more letter fails.
  const std::string many(kMaxTaskChars, 'x');
  std::string many_wide;
  // Two bytes for each character: 48,000 bytes that must pass, because the limit counts
  // characters.
  for (std::size_t i = 0; i < kMaxTaskChars; ++i) many_wide += "é";
  struct Check {
    json::Json value;
    std::string to;
    std::string message;  // empty: passes
  };
  // Some rows break more than one rule to pin the order: the "report" row also has a number as
  // turn_id, yet the kind is what gets reported. The row without "protocol" likewise fails there,
  // before its missing turn_id is reached.
  const Check checks[] = {
      {assignment(R"(,"task":" go ")"), "ta_1", ""},
      {assignment(",\"task\":\"  " + many + "  \""), "ta_1", ""},
      {assignment(",\"task\":\"" + many_wide + "\""), "ta_1", ""},
      {assignment(",\"task\":\"" + many + "y\""), "ta_1", "assignment `task` is too large"},
      {assignment(R"(,"task":"  ")"), "ta_1", "assignment `task` must be a non-empty string"},
      {assignment(R"(,"task":7)"), "ta_1", "assignment `task` must be a non-empty string"},
      {assignment(R"(,"task":"go")"), "ta_2",
       "assignment `to_agent_id` expected `ta_2`, got `ta_1`"},
      {json::Json::parse(R"({"protocol":"qb-agent-protocol","kind":"report","turn_id":1})"), "ta_1",
       "assignment `kind` expected `assignment`, got `report`"},
      {json::Json::parse(R"({"protocol":"qb-agent-protocol","kind":"assignment","turn_id":1})"),
       "ta_1", "assignment `turn_id` must be a string"},
      {json::Json::parse(
           R"({"protocol":"qb-agent-protocol","kind":"assignment","turn_id":"turn-1","to_agent_id":"ta_1","task":"go"})"),
       "ta_1", "assignment `turn_id` expected `turn-2`, got `turn-1`"},
      {json::Json::parse(R"({"kind":"assignment"})"), "ta_1",
       "assignment `protocol` must be a string"},
      {json::Json::parse(R"("text")"), "ta_1", "assignment must be a JSON object"},
  };
  for (const Check& c : checks) {
    auto got = check_assignment(agent, c.to, c.value);
    if (c.message.empty()) {
      // The streamed error() is evaluated only if the check fails, that is, when an error exists.
      EXPECT_TRUE(got.has_value()) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().code, acp::kInvalidParams);
    EXPECT_EQ(got.error().text, c.message);
  }
}

}  // namespace
}  // namespace qb::channels::agent_protocol
