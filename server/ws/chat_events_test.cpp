/*
 * Pins the exact text of the frames, byte for byte, so a renamed key, a changed key order or a
 * lost field fails here before it reaches a client. The first test serializes hand-built events
 * for the frames a socket makes itself. The second sends outputs through from_output and serialize
 * together, and the third checks the JSON form of a subagent, which the second takes from to_value
 * instead of spelling out.
 */
#include "server/ws/chat_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::server::ws::chat {
namespace {

using channels::ChannelOutput;
using channels::RouteTarget;
using json::Json;
using workspace::threads::ThreadAgent;

// Outputs are addressed either by a bare route or by a target wrapping it; both forms are needed
// below, and neither shows up in the expected frames.
const channels::RouteKey kRoute{"web", "web", "chat-1", std::nullopt, std::nullopt};
const RouteTarget kTarget{kRoute, std::nullopt};

// value() throws when serialize failed, so a frame that cannot be written fails the test instead
// of comparing as an empty string.
std::string text_of(const ChatEvent& event) {
  return event.serialize().value();
}
// Takes the output by value because from_output consumes it; the const table entries are copied
// here and stay intact.
std::string frame_of(ChannelOutput output) {
  return text_of(ChatEvent::from_output(std::move(output)));
}

// Leaves the profile unset on purpose for the last test. Its id and turn_id match the turn built
// in EveryOutputBecomesItsFrame.
ThreadAgent subagent() {
  ThreadAgent agent;
  agent.id = workspace::ThreadAgentId("ag-1");
  agent.turn_id = "turn-1";
  agent.name = "one";
  agent.agent_id = "codex";
  agent.branch = "b";
  agent.worktree = "/w";
  agent.created_at = "t0";
  agent.updated_at = "t1";
  return agent;
}

TEST(ChatEvents, FramesOfTheSocketItself) {
  struct Case {
    ChatEvent event;
    const char* text;
  };
  // The first case shows an empty agent list written as []. The second shows that a quote inside a
  // string is escaped while the non-ASCII letters stay as plain UTF-8.
  const std::vector<Case> cases{
      {ChatEvent{ChatEvent::Config{"web:c", {}, "codex"}},
       R"({"kind":"config","channel_id":"web:c","agents":[],"default_agent":"codex"})"},
      {ChatEvent{ChatEvent::Config{"tui:c", {{"codex", "Codex", "Ünïcode \"q\"", true}}, "x"}},
       R"({"kind":"config","channel_id":"tui:c","agents":[{"id":"codex","name":"Codex",)"
       R"("description":"Ünïcode \"q\"","requires_profile":true}],"default_agent":"x"})"},
      {ChatEvent{ChatEvent::Error{"Permission response for request `r` was ignored: e"}},
       R"({"kind":"error","error":"Permission response for request `r` was ignored: e"})"},
      {ChatEvent{ChatEvent::PreviewRefresh{}}, R"({"kind":"preview_refresh"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.event), c.text);
}

TEST(ChatEvents, EveryOutputBecomesItsFrame) {
  const Json notification = Json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})");
  // The start member is not set here although the frame is expected to carry "start":"new", so
  // that value comes from the defaults. The agent's empty third field and its nullopt are expected
  // to be left out.
  launch_sessions::ChannelSessionInfo info;
  info.workspace_id = "w";
  info.workspace_path = "/p";
  info.thread_id = "t";
  info.agent = {"codex", "Codex", "", std::nullopt};
  info.session_id = "s";
  workspace::threads::MultiAgentTurn turn;
  turn.id = "turn-1";
  turn.agents = {workspace::ThreadAgentId("ag-1")};
  turn.created_at = "t0";
  turn.updated_at = "t1";

  struct Case {
    ChannelOutput output;
    std::string text;
  };
  // Expected texts that embed a notification, turn or subagent are joined from to_compact of the
  // same value, so these cases check the surrounding keys and that the value passes through
  // unchanged. The null cases check that a null payload, request or command list keeps its key.
  const std::vector<Case> cases{
      {ChannelOutput{ChannelOutput::ThreadReply{
           kTarget, channels::ThreadReply::from_notification(
                        "w", "t", channels::ThreadReplyAgent{"codex", "p", "s"}, notification)}},
       R"({"kind":"acp_notification","payload":)" + json::to_compact(notification) + "}"},
      {ChannelOutput{ChannelOutput::RawAcp{kRoute, Json(nullptr)}},
       R"({"kind":"acp_notification","payload":null})"},
      {ChannelOutput{ChannelOutput::SystemText{kTarget, "❌ no"}},
       R"({"kind":"system_text","text":"❌ no"})"},
      {ChannelOutput{ChannelOutput::AgentReady{kTarget, "codex", ""}},
       R"({"kind":"agent_ready","agent":"codex","version":""})"},
      {ChannelOutput{ChannelOutput::SessionReady{kTarget, "s"}},
       R"({"kind":"session_ready","session_id":"s"})"},
      {ChannelOutput{ChannelOutput::SessionInfo{kTarget, info}},
       R"({"kind":"session_info","info":{"workspaceId":"w","workspacePath":"/p","threadId":"t",)"
       R"("agent":{"id":"codex","name":"Codex"},"sessionId":"s","start":"new"}})"},
      {ChannelOutput{ChannelOutput::SessionMode{kRoute, Json::parse(R"({"currentModeId":"a"})")}},
       R"({"kind":"session_mode","session_mode":{"currentModeId":"a"}})"},
      {ChannelOutput{ChannelOutput::CommandMenu{kRoute, Json::array(), Json(nullptr)}},
       R"({"kind":"command_menu","system_commands":[],"agent_commands":null})"},
      {ChannelOutput{ChannelOutput::TurnStatus{kRoute, true}},
       R"({"kind":"turn_status","active":true})"},
      {ChannelOutput{ChannelOutput::PermissionRequest{kTarget, "r1", Json(nullptr)}},
       R"({"kind":"permission_request","request_id":"r1","request":null})"},
      {ChannelOutput{ChannelOutput::ReplayStart{kRoute, "s"}},
       R"({"kind":"replay_start","session_id":"s"})"},
      {ChannelOutput{ChannelOutput::ReplayDone{kRoute, "s"}},
       R"({"kind":"replay_done","session_id":"s"})"},
      {ChannelOutput{ChannelOutput::MultiAgentTurn{kRoute, turn, {subagent()}}},
       R"({"kind":"multi_agent_turn","turn":)" + json::to_compact(turn.to_value()) +
           R"(,"agents":[)" + json::to_compact(subagent().to_value()) + "]}"},
      {ChannelOutput{ChannelOutput::SubagentStatus{kRoute, subagent()}},
       R"({"kind":"subagent_status","agent":)" + json::to_compact(subagent().to_value()) + "}"},
      {ChannelOutput{ChannelOutput::SubagentAcpNotification{kRoute, subagent(), Json(1)}},
       R"({"kind":"subagent_acp_notification","agent":)" + json::to_compact(subagent().to_value()) +
           R"(,"payload":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_of(c.output), c.text);
}

TEST(ChatEvents, SubagentsAreWrittenAsTheThreadRecordsWriteThem) {
  // Optional members of a subagent are left out, never written as null.
  const std::string agent = json::to_compact(subagent().to_value());
  // The profile is the unset member, so its key has to be missing altogether; the search for null
  // covers the other optional members too.
  EXPECT_EQ(agent.find("profile_id"), std::string::npos);
  EXPECT_EQ(agent.find("null"), std::string::npos);
  // Checks that id and turn_id lead the object in this order, and prints the whole text on
  // failure.
  EXPECT_TRUE(agent.starts_with(R"({"id":"ag-1","turn_id":"turn-1")")) << agent;
}

}  // namespace
}  // namespace qb::server::ws::chat
