/*
 * Feeds JSON frames through the real decoder into one ChatState and checks which fields each kind
 * changes. The state is carried along the whole test, so every step also shows that earlier fields
 * survive, up to the final reset, which must leave only the channel fields.
 */
#include "tui/app/chat_state.h"

#include <gtest/gtest.h>

#include "tui/client/sockets.h"

namespace qb::tui::app {
namespace {

// A failed ASSERT leaves only this helper; the test itself goes on with the event not applied.
void apply(ChatState& state, std::string_view frame) {
  auto event = client::decode_chat_frame(frame);
  ASSERT_TRUE(event) << event.error();
  state.apply_event(std::move(*event));
}

TEST(DashboardChatState, EventsFoldIntoTheirFieldsOnly) {
  ChatState state;
  EXPECT_EQ(state, ChatState{});
  EXPECT_FALSE(state.turn_active);

  apply(
      state,
      R"({"kind":"config","channel_id":"c1","agents":[{"id":"a","name":"A","description":"d"}],"default_agent":"a"})");
  // The second config replaces the first entirely, so its empty agent list must remove agent "a".
  apply(state, R"({"kind":"config","channel_id":"c2","agents":[],"default_agent":"b"})");
  EXPECT_EQ(state.channel_id, "c2");
  EXPECT_TRUE(state.agents.empty());
  EXPECT_EQ(state.default_agent, "b");

  apply(state, R"({"kind":"session_ready","session_id":"s1"})");
  apply(state, R"({"kind":"session_ready","session_id":"s2"})");
  EXPECT_EQ(state.session_id, "s2");

  apply(state, R"({"kind":"permission_request","request_id":"r1","request":{"options":[]}})");
  // A newer request takes the place of an open one; they do not queue up.
  apply(state, R"({"kind":"permission_request","request_id":"r2","request":{"x":1}})");
  EXPECT_EQ(state.pending_request_id, "r2");
  ASSERT_TRUE(state.pending_permission);
  EXPECT_EQ(state.pending_permission->request_id, "r2");
  EXPECT_EQ(state.pending_permission->request, json::Json::parse(R"({"x":1})"));

  apply(state, R"({"kind":"turn_status","active":true})");
  EXPECT_TRUE(state.turn_active);
  EXPECT_EQ(state.pending_request_id, "r2");  // stays while the turn runs

  // Equal texts are all kept, unlike the other fields, where the last value wins.
  for (int i = 0; i < 3; ++i) apply(state, R"({"kind":"system_text","text":"same"})");
  EXPECT_EQ(state.system_texts, (std::vector<std::string>(3, "same")));

  // Kinds that keep nothing change nothing.
  const ChatState before = state;
  // The state is well filled by now, with a session, an open request and a running turn, so a
  // stray reset would show. replay_start names session "s", yet session_id must stay "s2".
  for (const char* frame :
       {R"({"kind":"acp_notification","payload":{}})", R"({"kind":"session_info","info":{}})",
        R"({"kind":"subagent_status","agent":{}})",
        R"({"kind":"subagent_acp_notification","agent":{},"payload":{}})",
        R"({"kind":"preview_refresh"})", R"({"kind":"replay_start","session_id":"s"})",
        R"({"kind":"replay_done","session_id":"s"})"}) {
    apply(state, frame);
  }
  EXPECT_EQ(state, before);

  // One error closes both the turn and request r2, but not the session.
  apply(state, R"({"kind":"error","error":"agent crashed"})");
  EXPECT_EQ(state.last_error, "agent crashed");
  EXPECT_FALSE(state.turn_active);
  EXPECT_FALSE(state.pending_request_id);
  EXPECT_FALSE(state.pending_permission);
  EXPECT_EQ(state.session_id, "s2");

  // The turn is already inactive after the error; an inactive status must still drop r3, so the
  // clearing cannot depend on turn_active changing.
  apply(state, R"({"kind":"permission_request","request_id":"r3","request":{}})");
  apply(state, R"({"kind":"turn_status","active":false})");
  EXPECT_FALSE(state.pending_permission);
  EXPECT_EQ(state.last_error, "agent crashed");
  EXPECT_EQ(state.system_texts.size(), 3U);

  // Fills the remaining session fields, so that the reset has something to empty in each of them;
  // agent_ready is a channel field and has to stay.
  apply(state, R"({"kind":"agent_ready","agent":"codex","version":"1.0"})");
  apply(state, R"({"kind":"session_mode","session_mode":{"source":"session_mode"}})");
  apply(state, R"({"kind":"command_menu","system_commands":[],"agent_commands":[1]})");
  apply(state, R"({"kind":"multi_agent_turn","turn":{"id":1},"agents":[null]})");
  state.reset_session();
  // Starts from a default state and adds only what survives, so a filled session field that
  // reset_session forgets breaks the comparison. agents is not set because the second config left
  // it empty.
  ChatState expected;
  expected.channel_id = "c2";
  expected.default_agent = "b";
  expected.ready_agent = ReadyAgent{"codex", "1.0"};
  EXPECT_EQ(state, expected);
}

}  // namespace
}  // namespace qb::tui::app
