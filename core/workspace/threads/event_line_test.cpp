/*
 * Checks which lines parse_thread_event_line accepts and what it reports for those it refuses.
 * Helpers assemble a line from a shared head, a tag and raw JSON fields, so a case differs from a
 * valid line in the part under test. Accepted lines go through read and then as, which picks the
 * expected event out of the variant; refused lines are kept in a table beside the message they
 * must give. The messages are compared as text, so a change of wording in the reader shows up
 * here.
 */
#include "core/workspace/threads/event_line.h"

#include <gtest/gtest.h>

namespace qb::workspace::threads {
namespace {

const std::string kHead = R"("schema_version":1,"event_id":"e","occurred_at":"t","thread_id":"t1")";
// Optional fields are left out here, which lets one test add them as null and another cut out a
// required one.
const std::string kAgent =
    R"({"id":"a1","turn_id":"m1","name":"n","agent_id":"codex","status":"ready","branch":"b",)"
    R"("worktree":"/w","created_at":"c","updated_at":"u"})";
const std::string kTurn =
    R"({"id":"m1","mode":"parallel","status":"ready","agents":["a1"],"created_at":"c","updated_at":"u"})";

// The fields are pasted in as raw JSON after the head, so line("closed", "") stays valid and a
// field already in the head becomes a duplicate key.
std::string line(const std::string& tag, const std::string& fields) {
  return R"({"event":")" + tag + R"(",)" + kHead + (fields.empty() ? "" : "," + fields) + "}";
}
std::string status_line(const std::string& status) {
  return line("thread_agent_status_changed", R"("agent_id":"a1","status":)" + status);
}
std::string turn_line(const std::string& turn, const std::string& agents) {
  return line("multi_agent_turn_initialized", R"("turn":)" + turn + R"(,"agents":)" + agents);
}
// For example, nested(2) gives [[]], two levels deep.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// On failure the text and message are reported and a default event is returned, so the test goes
// on to its other checks.
ThreadEvent read(const std::string& text) {
  auto event = parse_thread_event_line(text);
  EXPECT_TRUE(event.has_value()) << text << "\n" << (event ? "" : event.error().message());
  return event.value_or(ThreadEvent{});
}

// The reference points into the given event. When that is a temporary from read, the caller must
// copy within the same expression, as auto does. A different kind of event makes std::get throw.
template <class V>
const V& as(const ThreadEvent& e) {
  return std::get<V>(e.kind);
}

TEST(ThreadStoreLineReadingTest, AcceptedLinesReadAsTheirEvents) {
  // The tag anywhere, null optionals, unknown keys (also repeated) and trailing blanks.
  const ThreadEvent plain = read(line("closed", ""));
  // In the array form the values follow in field order after the tag, with null standing for the
  // absent reason. One object form hides a second "event" inside a nested value, which must not be
  // taken for the tag.
  for (const std::string& same : std::vector<std::string>{
           "{" + kHead + R"(,"reason":null,"event":"closed"})",
           line("closed", R"("note":{"event":"x"},"note":[1],"workspace_id":7)"),
           std::string(R"(["closed",1,"e","t","t1",null])"), line("closed", "") + " \t\r"}) {
    EXPECT_EQ(read(same), plain) << same;
  }
  EXPECT_FALSE(as<ThreadEvent::Closed>(plain).reason);

  // Both ends of the u8 range are accepted; the table of refused lines has 256.
  for (const char* version : {"0", "255"}) {
    std::string text = R"({"event":"closed","schema_version":)" + std::string(version) +
                       R"(,"event_id":"e","occurred_at":"t","thread_id":"t1"})";
    EXPECT_EQ(as<ThreadEvent::Closed>(read(text)).schema_version, std::stoi(version));
  }

  auto observed = as<ThreadEvent::AgentSessionObserved>(
      read(line("agent_session_observed", R"("agent_id":"codex","session_id":"s")")));
  EXPECT_FALSE(observed.profile_id);

  auto created = as<ThreadEvent::Created>(
      read(line("created", R"("workspace_id":"w","host_binding":{"agent_id":"codex"})")));
  EXPECT_EQ(created.host_binding, (HostBinding{"codex", {}}));
  EXPECT_FALSE(created.parent_thread_id || created.preview_slug);

  // A status without data may be a bare name or an object with that single key, whose value is
  // null or an empty object.
  for (const char* running : {R"("running")", R"({"running":null})", R"({"running":{}})"}) {
    EXPECT_EQ(as<ThreadEvent::ThreadAgentStatusChanged>(read(status_line(running))).status,
              ThreadAgentStatus::Running)
        << running;
  }
  auto report = as<ThreadEvent::ThreadAgentStatusChanged>(
      read(line("thread_agent_status_changed",
                R"("agent_id":"a1","status":"error","report":{"b":1,"a":[2]})")));
  EXPECT_EQ(json::to_compact(*report.report), R"({"b":1,"a":[2]})");
  EXPECT_EQ(as<ThreadEvent::ThreadAgentStatusChanged>(
                read(line("thread_agent_status_changed",
                          R"("agent_id":"a1","status":"error","report":"done")")))
                .report,
            json::Json("done"));

  // 127 levels in all, the line's own object counted.
  EXPECT_EQ(read(line("closed", R"("deep":)" + nested(126))), plain);
}

TEST(ThreadStoreLineReadingTest, NestedTurnAndAgentRecordsRead) {
  // The turn names agent a1 while the agent list is empty: the reader does not check one against
  // the other.
  auto empty = as<ThreadEvent::MultiAgentTurnInitialized>(read(turn_line(kTurn, "[]")));
  EXPECT_TRUE(empty.agents.empty());
  EXPECT_EQ(empty.turn.agents, std::vector<ThreadAgentId>{ThreadAgentId("a1")});

  // The array form of the turn reads like its object form.
  auto array_turn = as<ThreadEvent::MultiAgentTurnInitialized>(
      read(turn_line(R"(["m1","parallel","ready",["a1"],"c","u"])", "[]")));
  EXPECT_EQ(array_turn.turn, empty.turn);

  // Optional agent fields left out and given as null read the same; unknown keys are skipped.
  std::string with_nulls = kAgent;
  // Position 1 is just after the opening brace. The id inside extra is a number, so it would clash
  // with the agent's own id if nested keys were not skipped.
  with_nulls.insert(1, R"("profile_id":null,"session_id":null,"task":null,"last_error":null,)"
                       R"("report":null,"extra":{"id":5},)");
  auto a = as<ThreadEvent::MultiAgentTurnInitialized>(read(turn_line(kTurn, "[" + kAgent + "]")));
  auto b =
      as<ThreadEvent::MultiAgentTurnInitialized>(read(turn_line(kTurn, "[" + with_nulls + "]")));
  ASSERT_EQ(a.agents.size(), 1u);
  EXPECT_EQ(a.agents, b.agents);
  const ThreadAgent& agent = a.agents[0];
  EXPECT_FALSE(agent.profile_id || agent.session_id || agent.task || agent.last_error ||
               agent.report);
  EXPECT_EQ(agent.worktree, "/w");
}

TEST(ThreadStoreLineReadingTest, RefusedLinesGiveTheReaderMessage) {
  const std::string closed_head = R"({"event":"closed","schema_version":)";
  std::string bad_agent = kAgent;
  // The 13 characters are the branch key, its value and the comma after it, so the rest is still
  // valid JSON.
  bad_agent.replace(bad_agent.find(R"("branch":"b",)"), 13, "");
  struct Case {
    std::string text;
    std::string message;
    // True when the reader adds a position after the message; the others must match the message
    // whole.
    bool positioned = false;
  };
  // Array lengths leave out the tag: ["closed",1,"e","t","t1"] holds five values and reports
  // length 4. The three created arrays carrying 5, 6 and 7 values after the tag report 7 alike.
  // When a line has two faults the table fixes which is told: a wrong type in event_id before the
  // missing thread_id, and a bad reason before the trailing x. The last case is 128 levels deep,
  // 127 arrays inside the line's object.
  const std::vector<Case> cases = {
      // Fields of the variant.
      {line("closed", R"("thread_id":"t2")"), "duplicate field `thread_id`"},
      {line("closed", R"("reason":null,"reason":"x")"), "duplicate field `reason`"},
      {R"({"event":"closed","schema_version":1,"occurred_at":"t"})", "missing field `event_id`"},
      {R"({"event":"closed","schema_version":1,"event_id":5,"occurred_at":"t"})",
       "invalid type: integer `5`, expected a string"},
      {closed_head + R"(256,"event_id":"e","occurred_at":"t","thread_id":"t1"})",
       "invalid value: integer `256`, expected u8"},
      {closed_head + R"(1.0,"event_id":"e","occurred_at":"t","thread_id":"t1"})",
       "invalid type: floating point `1.0`, expected u8"},
      {closed_head + R"(null,"event_id":"e","occurred_at":"t","thread_id":"t1"})",
       "invalid type: null, expected u8"},
      // The tag.
      {R"({"event":"Closed"})",
       "unknown variant `Closed`, expected one of `created`, `first_user_prompt_set`, "
       "`host_changed`, `agent_session_observed`, `multi_agent_turn_initialized`, "
       "`thread_agent_status_changed`, `closed`",
       true},
      {R"({"event":6})", "invalid type: integer `6`, expected variant identifier", true},
      {R"({"event":"closed","event":"closed"})", "duplicate field `event`", true},
      {"[]", "missing field `event`", true},
      {"{}", "missing field `event`", true},
      {"null", "invalid type: null, expected internally tagged enum ThreadEvent", true},
      // Array forms.
      {R"(["closed",1,"e","t","t1"])",
       "invalid length 4, expected struct variant ThreadEvent::Closed with 5 elements"},
      {R"(["closed",1,"e","t","t1",null,null])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"(["created",1,"e","t","t1","w"])",
       "invalid length 7, expected struct variant ThreadEvent::Created with 8 elements"},
      {R"(["created",1,"e","t","t1","w",null])",
       "invalid length 7, expected struct variant ThreadEvent::Created with 8 elements"},
      {R"(["created",1,"e","t","t1","w",null,null])",
       "invalid length 7, expected struct variant ThreadEvent::Created with 8 elements"},
      {R"(["created",1,"e","t","t1","w",5])", "invalid type: integer `5`, expected a string"},
      {R"(["agent_session_observed",1,"e","t","t1","codex","s"])",
       "invalid length 6, expected struct variant ThreadEvent::AgentSessionObserved with 7 "
       "elements"},
      // Host binding.
      {line("host_changed", R"("host_binding":["codex"])"),
       "invalid length 1, expected struct HostBinding with 2 elements"},
      {line("host_changed", R"("host_binding":"codex")"),
       R"(invalid type: string "codex", expected struct HostBinding)"},
      {line("host_changed", R"("host_binding":null)"),
       "invalid type: null, expected struct HostBinding"},
      // Enumerated values.
      {status_line(R"("Running")"),
       "unknown variant `Running`, expected one of `ready`, `running`, `completed`, `error`"},
      {status_line("{}"), "invalid value: map, expected map with a single key"},
      {status_line(R"({"running":1})"), "invalid type: integer `1`, expected unit"},
      {status_line("1"), "invalid type: integer `1`, expected string or map"},
      {status_line("null"), "invalid type: null, expected string or map"},
      // Nested records.
      {turn_line(kTurn, "{}"), "invalid type: map, expected a sequence"},
      {turn_line(kTurn, "[" + kAgent + "," + bad_agent + "]"), "missing field `branch`"},
      {turn_line(R"(["m1","parallel","ready",["a1"],"c"])", "[]"),
       "invalid length 5, expected struct MultiAgentTurn with 6 elements"},
      {turn_line(R"({"id":"m1","mode":"Parallel"})", "[]"),
       "unknown variant `Parallel`, expected one of `parallel`, `collaboration`, `brainstorming`"},
      {turn_line(kTurn, "[1]"), "invalid type: integer `1`, expected struct ThreadAgent"},
      // What follows the value.
      {line("closed", "") + "x", "trailing characters", true},
      {line("closed", R"("reason":5)") + "x", "invalid type: integer `5`, expected a string"},
      {line("closed", R"("deep":)" + nested(127)), "recursion limit exceeded", true},
  };
  for (const auto& c : cases) {
    auto event = parse_thread_event_line(c.text);
    ASSERT_FALSE(event.has_value()) << c.text;
    const std::string& message = event.error().message();
    if (c.positioned) {
      // The column is not compared. The line number is 1 because none of the texts contains a line
      // break.
      EXPECT_TRUE(message.starts_with(c.message + " at line 1 column ")) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace qb::workspace::threads
