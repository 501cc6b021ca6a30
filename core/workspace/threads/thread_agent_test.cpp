/*
 * Pins down the JSON form of agents, turns and their two enumerations. The agent and turn tests
 * compare the text from serialize() with the text of to_value(), then read the value back and
 * expect an equal object. The enumeration test feeds the same inputs to both readers and checks
 * the exact error texts, so a change of wording, key order or accepted form shows up here.
 */
#include "core/workspace/threads/thread_agent.h"

#include <gtest/gtest.h>

#include <string>

#include "core/workspace/threads/multi_agent_turn.h"

namespace qb::workspace::threads {
namespace {

using json::Json;

// Of the fourteen described fields, the five optional ones (profile_id, session_id, task,
// last_error, report) are empty here and left out, which leaves nine. The stamps are taken from
// the agent because their values cannot be known beforehand.
TEST(ThreadEvents, NewAgentIsReadyWithNineKeys) {
  const auto agent = ThreadAgent::create(ThreadAgentId("a1"), "mat_1", "Scout", "claude", {},
                                         "qb/scout", "/w/scout", {});
  EXPECT_EQ(agent.created_at, agent.updated_at);
  EXPECT_EQ(
      agent.serialize(),
      R"({"id":"a1","turn_id":"mat_1","name":"Scout","agent_id":"claude","status":"ready","branch":"qb/scout","worktree":"/w/scout","created_at":")" +
          agent.created_at + R"(","updated_at":")" + agent.updated_at + R"("})");
  EXPECT_EQ(ThreadAgent::deserialize(agent.to_value()).value(), agent);
}

TEST(ThreadEvents, AgentValueFormIsTheLineForm) {
  // An optional holding an empty string is present, not absent: task and last_error must be
  // written as "". With session_id and report set below, all fourteen keys appear.
  auto agent = ThreadAgent::create(ThreadAgentId("a2"), "t", "n", "codex", "p", "", "", "");
  agent.session_id = "s";
  agent.last_error = "";
  // The key z stands before a to show that the report keeps its own key order and is not sorted.
  agent.report = Json::parse(R"({"z":1,"a":[0,"",[]]})");
  const std::string want =
      R"({"id":"a2","turn_id":"t","name":"n","agent_id":"codex","profile_id":"p","session_id":"s","status":"ready","branch":"","worktree":"","task":"","last_error":"","report":{"z":1,"a":[0,"",[]]},"created_at":")" +
      agent.created_at + R"(","updated_at":")" + agent.updated_at + R"("})";
  EXPECT_EQ(agent.serialize(), want);
  EXPECT_EQ(json::to_compact(agent.to_value()), want);
  EXPECT_EQ(ThreadAgent::deserialize(agent.to_value()).value(), agent);

  // A held null report is written as null and reads back as absent.
  agent.report = Json(nullptr);
  EXPECT_NE(agent.serialize().find(R"("report":null)"), std::string::npos);
  // An agent with a held null report therefore does not equal its copy after a round trip, unlike
  // the agents above.
  EXPECT_EQ(ThreadAgent::deserialize(agent.to_value())->report, std::nullopt);
}

TEST(ThreadEvents, NewTurnIsReadyAndItsValueFormIsTheLineForm) {
  const std::string id = new_turn_id();
  // Four characters of "mat_" and 32 more.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("mat_"));
  EXPECT_NE(id, new_turn_id());
  const auto turn = MultiAgentTurn::create("mat_1", MultiAgentTurnMode::Brainstorming,
                                           {ThreadAgentId("a1"), ThreadAgentId("a2")});
  EXPECT_EQ(turn.status, ThreadAgentStatus::Ready);
  EXPECT_EQ(turn.created_at, turn.updated_at);
  const std::string want =
      R"({"id":"mat_1","mode":"brainstorming","status":"ready","agents":["a1","a2"],"created_at":")" +
      turn.created_at + R"(","updated_at":")" + turn.updated_at + R"("})";
  EXPECT_EQ(turn.serialize(), want);
  EXPECT_EQ(json::to_compact(turn.to_value()), want);
  EXPECT_EQ(MultiAgentTurn::deserialize(turn.to_value()).value(), turn);
  // The agent list is not optional: when empty it is written as [] and not left out.
  EXPECT_NE(MultiAgentTurn::create("m", MultiAgentTurnMode::Parallel, {})
                .serialize()
                .find(R"("agents":[])"),
            std::string::npos);
}

// Each input goes through both readers, so a name that belongs to one enumeration must be refused
// by the other with that other's list of names.
TEST(ThreadEvents, EnumerationsOnTheirOwn) {
  struct Case {
    const char* value;
    std::string status;  // the status read, or its error
    std::string mode;    // the mode read, or its error
  };
  auto status = [](const Json& v) {
    auto r = deserialize_thread_agent_status(v);
    return r ? std::string(status_text(*r)) : r.error();
  };
  auto mode = [](const Json& v) {
    auto r = deserialize_multi_agent_turn_mode(v);
    return r ? std::string(mode_text(*r)) : r.error();
  };
  const std::string statuses = "expected one of `ready`, `running`, `completed`, `error`";
  const std::string modes = "expected one of `parallel`, `collaboration`, `brainstorming`";
  // Names are matched exactly, so " ready" with its leading space is unknown. In the object form
  // the member name is checked before its value: {"error":[]} fails on the value as a status, but
  // on the name as a mode. Null and an empty object both pass as the value.
  const Case cases[] = {
      {R"("completed")", "completed", "unknown variant `completed`, " + modes},
      {R"("collaboration")", "unknown variant `collaboration`, " + statuses, "collaboration"},
      {R"({"running":{}})", "running", "unknown variant `running`, " + modes},
      {R"({"brainstorming":null})", "unknown variant `brainstorming`, " + statuses,
       "brainstorming"},
      {R"(" ready")", "unknown variant ` ready`, " + statuses,
       "unknown variant ` ready`, " + modes},
      {R"({"error":[]})", "invalid type: sequence, expected unit",
       "unknown variant `error`, " + modes},
      {"[]", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
      {"false", "invalid type: boolean `false`, expected string or map",
       "invalid type: boolean `false`, expected string or map"},
      {"2.5", "invalid type: floating point `2.5`, expected string or map",
       "invalid type: floating point `2.5`, expected string or map"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.value);
    EXPECT_EQ(status(v), c.status) << c.value;
    EXPECT_EQ(mode(v), c.mode) << c.value;
  }
  EXPECT_EQ(to_value(ThreadAgentStatus::Running), Json("running"));
  EXPECT_EQ(to_value(MultiAgentTurnMode::Collaboration), Json("collaboration"));
  // A value of the wrong JSON type is answered with an error naming the struct.
  EXPECT_EQ(ThreadAgent::deserialize(Json(nullptr)).error(),
            "invalid type: null, expected struct ThreadAgent");
}

}  // namespace
}  // namespace qb::workspace::threads
