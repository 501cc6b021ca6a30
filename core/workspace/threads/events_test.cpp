/*
 * Pins the line format of thread events byte for byte, in both directions. Three tests feed
 * hand-written lines to deserialize: lines in written form must come back unchanged, loosely
 * written ones must come back in written form, and faulty ones must give an exact error text. The
 * fourth starts from the factories and checks what serialize writes. The input lines are mostly
 * pasted together by line() from a tag, a fixed head and the variant's own members.
 */
#include "core/workspace/threads/events.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::workspace::threads {
namespace {

// Members without the surrounding braces or a trailing comma, so it can be placed after the tag
// or, as one tolerance case does, before it. The id and time are fixed, which makes whole lines
// comparable.
constexpr std::string_view kHead =
    R"("schema_version":1,"event_id":"evt_1","occurred_at":"2025-03-04T05:06:07.089Z","thread_id":"wt_1")";

// Pastes the text without checking it. rest must be empty or begin with its own comma:
// line("closed", "") gives the tag and head in braces, and R"(,"reason":"x")" adds one member
// behind them. This also lets cases build repeated or wrongly typed members on purpose.
std::string line(std::string_view tag, std::string_view rest) {
  return R"({"event":")" + std::string(tag) + R"(",)" + std::string(kHead) + std::string(rest) +
         "}";
}

// The short form of an agent record: profile_id, session_id, task, last_error and report are left
// out, and must stay out when the record is written again.
constexpr std::string_view kAgent =
    R"({"id":"a1","turn_id":"mat_1","name":"Scout","agent_id":"claude","status":"ready","branch":"qb/scout","worktree":"/w/scout","created_at":"t0","updated_at":"t0"})";
// The long form, with the optional keys present. An empty task must survive as "", "not a date"
// shows that times are kept as plain text, and the report's "z" before "a" shows that object keys
// are not sorted.
constexpr std::string_view kFullAgent =
    R"({"id":"a2","turn_id":"mat_1","name":"B","agent_id":"codex","profile_id":"p","session_id":"s","status":"error","branch":"","worktree":"","task":"","last_error":"boom","report":{"z":1,"a":[null,{}]},"created_at":"not a date","updated_at":"t1"})";
// Its agents list holds the ids of the two records above, not the records themselves.
constexpr std::string_view kTurn =
    R"({"id":"mat_1","mode":"collaboration","status":"running","agents":["a1","a2"],"created_at":"t0","updated_at":"t1"})";

// Every variant and optional field, written as the writer writes it.
TEST(ThreadEvents, WrittenLinesReadBackToTheSameBytes) {
  // Several entries exist to separate an empty value from an absent one: preview_slug "",
  // profile_id "", last_error "", and a report of "" or 0 must all be written again. The prompt
  // covers escaping: quotes, backslash, line feed and the control character stay escaped, while
  // the slash and é are written as they are. The report containing "event":1 checks that a nested
  // key is not taken for the tag.
  const std::string lines[] = {
      line("created", R"(,"workspace_id":"ws_a","host_binding":{"agent_id":"claude"})"),
      line(
          "created",
          R"(,"workspace_id":"ws_a","parent_thread_id":"wt_0","preview_slug":"","host_binding":{"agent_id":"claude","profile_id":"p"})"),
      line("first_user_prompt_set", R"(,"prompt":"fix \"it\"\\ a\nb\u001b/é")"),
      line("host_changed", R"(,"host_binding":{"agent_id":"codex","profile_id":""})"),
      line("agent_session_observed", R"(,"agent_id":"claude","session_id":"s1")"),
      line("agent_session_observed", R"(,"agent_id":"claude","profile_id":"p","session_id":"")"),
      line("multi_agent_turn_initialized", R"(,"turn":)" + std::string(kTurn) + R"(,"agents":[)" +
                                               std::string(kAgent) + "," + std::string(kFullAgent) +
                                               "]"),
      line(
          "multi_agent_turn_initialized",
          R"(,"turn":{"id":"m","mode":"parallel","status":"ready","agents":[],"created_at":"","updated_at":""},"agents":[])"),
      line("thread_agent_status_changed", R"(,"agent_id":"a1","status":"running")"),
      line("thread_agent_status_changed",
           R"(,"agent_id":"a1","status":"completed","session_id":"s","last_error":"")"),
      line("thread_agent_status_changed", R"(,"agent_id":"a1","status":"completed","report":"")"),
      line("thread_agent_status_changed", R"(,"agent_id":"a1","status":"completed","report":0)"),
      line("thread_agent_status_changed",
           R"(,"agent_id":"a1","status":"completed","report":{"b":[],"a":{"event":1}})"),
      line("closed", ""),
      line("closed", R"(,"reason":"user closed")"),
  };
  for (const auto& text : lines) {
    auto read = ThreadEvent::deserialize(text);
    // Has to be an ASSERT: the lines below dereference read, which is undefined when it holds an
    // error.
    ASSERT_TRUE(read) << text << ": " << read.error();
    // Comparing text rather than parsed values also catches changes in key order, escaping or
    // spacing, and keys that should have been left out.
    EXPECT_EQ(read->serialize(), text);
    EXPECT_EQ(read->thread_id().as_str(), "wt_1");
  }
}

// Covers input the reader accepts although the writer would not produce it. Since want is the
// written form, a case proves both that the line is read and that the deviation is gone after one
// round trip.
TEST(ThreadEvents, ReaderTolerance) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Expected result of the tag-last case: the null optionals and the extra keys inside
  // host_binding must leave no trace.
  const std::string created =
      line("created", R"(,"workspace_id":"ws_a","host_binding":{"agent_id":"c"})");
  // Shared by three cases that reach the same event differently: through extra and null members,
  // and through the two object forms of the status.
  const std::string changed =
      line("thread_agent_status_changed", R"(,"agent_id":"a","status":"error")");
  // In the third case "x" appears twice and "turn" holds a number, yet the line is read:
  // repetition and type are checked for keys the variant declares, not for undeclared ones. The
  // last case names a1 and a2 in the turn but brings the record of a1 alone, so the reader does
  // not match the two lists.
  const Case cases[] = {
      // tag last; optional keys as null; undeclared keys (also of other variants) dropped
      {std::string("{") + std::string(kHead) +
           R"(,"workspace_id":"ws_a","parent_thread_id":null,"preview_slug":null,"host_binding":{"agent_id":"c","event":"x","more":[1]},"event":"created"})",
       created},
      {line("first_user_prompt_set", R"(,"host_binding":{"agent_id":"c"},"prompt":"p")"),
       line("first_user_prompt_set", R"(,"prompt":"p")")},
      {line(
           "thread_agent_status_changed",
           R"(,"turn":1,"agent_id":"a","x":{},"status":"error","session_id":null,"x":[],"report":null)"),
       changed},
      // the one-member object form of a status
      {line("thread_agent_status_changed", R"(,"agent_id":"a","status":{"error":null})"), changed},
      {line("thread_agent_status_changed", R"(,"agent_id":"a","status":{"error":{}})"), changed},
      // nested records: keys in any order, unknown keys dropped, white space and CR after
      {line(
           "multi_agent_turn_initialized",
           R"(,"agents":[{"updated_at":"t0","created_at":"t0","worktree":"/w/scout","branch":"qb/scout","status":"ready","agent_id":"claude","name":"Scout","turn_id":"mat_1","id":"a1","extra":{"deep":[[1]]},"report":null,"task":null}],"turn":{"x":1,"updated_at":"t1","created_at":"t0","agents":["a1","a2"],"status":"running","mode":"collaboration","id":"mat_1"})") +
           " \r",
       line("multi_agent_turn_initialized",
            R"(,"turn":)" + std::string(kTurn) + R"(,"agents":[)" + std::string(kAgent) + "]")},
  };
  for (const auto& c : cases) {
    auto read = ThreadEvent::deserialize(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    // Goes through serialize so that a dropped key or a null optional shows as a difference in the
    // text.
    EXPECT_EQ(read->serialize(), c.want) << c.text;
  }
}

// The error texts are compared in full, so rewording a message or reordering the variants breaks
// cases here. Several lines hold more than one fault and thereby fix which one is reported first.
TEST(ThreadEvents, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Stops right after the colon, so a case supplies the status value and, if it likes, more
  // members: adding "null" gives "status":null.
  const std::string status_change = R"(,"agent_id":"a","status":)";
  // An open agent object with neither a status nor a closing brace. The cases append the status,
  // and with_agent closes the object.
  const std::string agent_prefix =
      R"({"id":"a1","turn_id":"t","name":"n","agent_id":"c","branch":"b","worktree":"w","created_at":"t","updated_at":"t")";
  // Uses the valid kTurn, so the error has to come from the agent record. members begins with a
  // comma because it continues agent_prefix.
  auto with_agent = [&](std::string_view members) {
    return line("multi_agent_turn_initialized", R"(,"turn":)" + std::string(kTurn) +
                                                    R"(,"agents":[)" + agent_prefix +
                                                    std::string(members) + "}]");
  };
  // Inserts the turn as raw text, which lets a case pass something that is not an object, such as
  // true. The agents list stays empty, so the turn is the sole source of errors.
  auto with_turn = [&](std::string_view turn) {
    return line("multi_agent_turn_initialized",
                R"(,"turn":)" + std::string(turn) + R"(,"agents":[])");
  };
  // Columns count from 1 and point at the last character read: "created" with its quotes is 9
  // characters long, the wrong tag value closes at 18, and the second "event" key closes at 25.
  // Errors inside the variant carry no position. There, faults met while walking the members come
  // before missing keys: a turn with just an id and "mode":null reports the null, not the absent
  // status. Among several missing keys the first declared one is named, so a turn without id and
  // mode reports id.
  const Case cases[] = {
      // First stage, with position.
      {R"("created")",
       "invalid type: string \"created\", expected internally tagged enum ThreadEvent at line 1 "
       "column 9"},
      {R"({"event":"Created"})",
       "unknown variant `Created`, expected one of `created`, `first_user_prompt_set`, "
       "`host_changed`, `agent_session_observed`, `multi_agent_turn_initialized`, "
       "`thread_agent_status_changed`, `closed` at line 1 column 18"},
      {R"({"event":"closed","event":"closed"})", "duplicate field `event` at line 1 column 25"},
      // Second stage: the common part and the lifecycle variants.
      {R"({"event":"created","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w"})",
       "missing field `thread_id`"},
      {line("created", R"(,"workspace_id":"w","host_binding":{"agent_id":"c"},"workspace_id":"w")"),
       "duplicate field `workspace_id`"},
      {line("closed", R"(,"reason":null,"reason":"user closed")"), "duplicate field `reason`"},
      {line("host_changed", R"(,"host_binding":{})"), "missing field `agent_id`"},
      {line("host_changed", R"(,"host_binding":{"agent_id":"a","agent_id":"a"})"),
       "duplicate field `agent_id`"},
      {line("host_changed", R"(,"host_binding":null)"),
       "invalid type: null, expected struct HostBinding"},
      {line("host_changed", R"(,"host_binding":"claude")"),
       "invalid type: string \"claude\", expected struct HostBinding"},
      {line("first_user_prompt_set", R"(,"prompt":null)"), "invalid type: null, expected a string"},
      {line("agent_session_observed", R"(,"agent_id":"c","profile_id":1,"session_id":"s")"),
       "invalid type: integer `1`, expected a string"},
      {line("agent_session_observed", R"(,"agent_id":"c")"), "missing field `session_id`"},
      // Multi-agent variants.
      {line("multi_agent_turn_initialized", ""), "missing field `turn`"},
      {line("multi_agent_turn_initialized",
            R"(,"turn":)" + std::string(kTurn) + R"(,"agents":null)"),
       "invalid type: null, expected a sequence"},
      {line("multi_agent_turn_initialized",
            R"(,"turn":)" + std::string(kTurn) + R"(,"agents":[null])"),
       "invalid type: null, expected struct ThreadAgent"},
      {line("thread_agent_status_changed", ""), "missing field `agent_id`"},
      {line("thread_agent_status_changed",
            status_change + R"("ready","session_id":null,"session_id":"s")"),
       "duplicate field `session_id`"},
      {line("thread_agent_status_changed", status_change + R"("ready","session_id":5)"),
       "invalid type: integer `5`, expected a string"},
      {line("thread_agent_status_changed", status_change + R"("Running")"),
       "unknown variant `Running`, expected one of `ready`, `running`, `completed`, `error`"},
      {line("thread_agent_status_changed", status_change + "null"),
       "invalid type: null, expected string or map"},
      {line("thread_agent_status_changed", status_change + "1"),
       "invalid type: integer `1`, expected string or map"},
      {line("thread_agent_status_changed", status_change + "{}"),
       "invalid value: map, expected map with a single key"},
      {line("thread_agent_status_changed", status_change + R"({"ready":null,"error":null})"),
       "invalid value: map, expected map with a single key"},
      {line("thread_agent_status_changed", status_change + R"({"done":null})"),
       "unknown variant `done`, expected one of `ready`, `running`, `completed`, `error`"},
      {line("thread_agent_status_changed", status_change + R"({"ready":1})"),
       "invalid type: integer `1`, expected unit"},
      // The agent record inside "agents".
      {with_agent(R"(,"status":"ready","profile_id":null,"profile_id":"p")"),
       "duplicate field `profile_id`"},
      {with_agent(R"(,"status":"ready","status":"ready")"), "duplicate field `status`"},
      {with_agent(R"(,"status":"ready","branch":"b")"), "duplicate field `branch`"},
      {line("multi_agent_turn_initialized",
            R"(,"turn":)" + std::string(kTurn) + R"(,"agents":[{"id":"a","name":null}])"),
       "invalid type: null, expected a string"},
      // a wrong type before a duplicate reports the wrong type; a duplicate before a missing key
      // reports the duplicate
      {with_agent(R"(,"status":5,"status":"ready")"),
       "invalid type: integer `5`, expected string or map"},
      {line("multi_agent_turn_initialized",
            R"(,"turn":)" + std::string(kTurn) + R"(,"agents":[{"id":"a","id":"a"}])"),
       "duplicate field `id`"},
      {line(
           "multi_agent_turn_initialized",
           R"(,"turn":)" + std::string(kTurn) +
               R"(,"agents":[{"turn_id":"t","name":"n","agent_id":"c","branch":"b","worktree":"w","created_at":"t","updated_at":"t"}])"),
       "missing field `id`"},
      {line(
           "multi_agent_turn_initialized",
           R"(,"turn":)" + std::string(kTurn) +
               R"(,"agents":[{"id":"a","turn_id":"t","name":"n","agent_id":"c","status":"ready","worktree":"w","created_at":"t","updated_at":"t"}])"),
       "missing field `branch`"},
      // The turn record.
      {with_turn(
           R"({"id":"m","mode":"Parallel","status":"ready","agents":[],"created_at":"","updated_at":""})"),
       "unknown variant `Parallel`, expected one of `parallel`, `collaboration`, `brainstorming`"},
      {with_turn(R"({"id":"m","mode":null})"), "invalid type: null, expected string or map"},
      {with_turn(R"({"id":"m","mode":{}})"), "invalid value: map, expected map with a single key"},
      {with_turn(R"({"id":"m","mode":"parallel","status":"ready","agents":[],"created_at":""})"),
       "missing field `updated_at`"},
      {with_turn(R"({"status":"ready","agents":[],"created_at":"","updated_at":""})"),
       "missing field `id`"},
      {with_turn(R"({"agents":[],"agents":[]})"), "duplicate field `agents`"},
      {with_turn(R"({"agents":null})"), "invalid type: null, expected a sequence"},
      {with_turn(R"({"agents":[1]})"), "invalid type: integer `1`, expected a string"},
      {with_turn(R"({"id":null})"), "invalid type: null, expected a string"},
      {with_turn("true"), "invalid type: boolean `true`, expected struct MultiAgentTurn"},
  };
  for (const auto& c : cases) {
    auto read = ThreadEvent::deserialize(c.text);
    // Ends the test if a faulty line is accepted, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// Checks the factories through the written text, so an argument stored in the wrong member shows
// up under the wrong key.
TEST(ThreadEvents, MadeEventsWriteTheirFieldsAfterAFreshHead) {
  // The two {} arguments are empty optionals, and so is the profile in the binding; none of the
  // three may appear in the expected line.
  const auto created = ThreadEvent::created(WorkspaceThreadId("wt_1"), WorkspaceId("ws_a"), {}, {},
                                            HostBinding{"claude", {}});
  const auto closed = ThreadEvent::closed(WorkspaceThreadId("wt_1"), "user started a new thread");
  // Sets last_error but neither session_id nor report. As session_id and last_error share a type,
  // this catches the two being swapped on the way into the event.
  const auto changed = ThreadEvent::thread_agent_status_changed(
      WorkspaceThreadId("wt_1"), ThreadAgentId("a1"), ThreadAgentStatus::Error, {},
      "Subagent process was interrupted before it reported completion.", {});
  const auto observed =
      ThreadEvent::agent_session_observed(WorkspaceThreadId("wt_1"), "codex", {}, "s9");
  // Takes the id and time from the event under test, because both are new on each run and cannot
  // be written down beforehand. The thread id is fixed text, so the events passed in must belong
  // to wt_1. The check inside is an EXPECT since an ASSERT cannot be used in a function that
  // returns a value.
  auto head = [](const ThreadEvent& e) {
    const auto& h = e.head();
    EXPECT_EQ(h.schema_version, 1);
    return R"("schema_version":1,"event_id":")" + h.event_id + R"(","occurred_at":")" +
           h.occurred_at + R"(","thread_id":"wt_1")";
  };
  // Two factory calls for the same thread must not share an event id.
  EXPECT_NE(created.head().event_id, closed.head().event_id);
  EXPECT_EQ(created.serialize(),
            R"({"event":"created",)" + head(created) +
                R"(,"workspace_id":"ws_a","host_binding":{"agent_id":"claude"}})");
  EXPECT_EQ(closed.serialize(),
            R"({"event":"closed",)" + head(closed) + R"(,"reason":"user started a new thread"})");
  EXPECT_EQ(
      changed.serialize(),
      R"({"event":"thread_agent_status_changed",)" + head(changed) +
          R"(,"agent_id":"a1","status":"error","last_error":"Subagent process was interrupted before it reported completion."})");
  EXPECT_EQ(observed.serialize(), R"({"event":"agent_session_observed",)" + head(observed) +
                                      R"(,"agent_id":"codex","session_id":"s9"})");
  // Equality includes the id and time made by the factory, so this shows that the line holds the
  // whole event. If reading failed, value() would throw and the test would fail.
  EXPECT_EQ(ThreadEvent::deserialize(changed.serialize()).value(), changed);
}

}  // namespace
}  // namespace qb::workspace::threads
