/*
 * Drives App objects directly, without a runtime or a network, and checks the state left by
 * runtime updates, chat socket events, preference lookups and launch options. Input goes in
 * through the App's own methods or straight into its public fields, and results are read back from
 * fields such as status, transcript and chat. Each test builds its own App, so nothing carries
 * over between tests, but within a test the later expectations rest on what the earlier steps left
 * behind.
 */
#include "tui/app/app.h"

#include <gtest/gtest.h>

#include "core/json/record.h"

namespace qb::tui::app {
namespace {

using client::ChatSocketEvent;
using client::RuntimeError;
using client::RuntimeStream;
using client::RuntimeUpdate;

// The chat event in the middle stays default-made, which is enough for the kinds that carry none.
ChatSocketEvent socket_event(ChatSocketEvent::Kind kind, std::string error = {}) {
  return {kind, {}, std::move(error)};
}

TEST(DashboardApp, StatusBelongsToItsWriterAndListsReplaceWhole) {
  App app;
  // The message is stored with the stream that wrote it, so that a later success of that stream
  // can take it down again.
  app.apply_runtime_update({RuntimeError{RuntimeStream::Channels, "channels down"}});
  EXPECT_EQ(app.status, "channels down");
  EXPECT_EQ(app.status_kind, StatusKind::Channels);

  // Two equal entries show that the list is taken as received, without merging duplicates.
  client::TunnelRuntime tunnel{"cf", std::nullopt, {client::TunnelRunning{}}, 1};
  app.apply_runtime_update({std::vector<client::TunnelRuntime>{tunnel, tunnel}});
  EXPECT_EQ(app.runtime.tunnels.size(), 2U);
  EXPECT_EQ(app.status, "channels down");  // another stream's list leaves it
  // An empty channel list is still a good answer from the channels stream, so it ends that
  // stream's error.
  app.apply_runtime_update({std::vector<client::ChannelRuntime>{}});
  EXPECT_FALSE(app.status);
  EXPECT_EQ(app.status_kind, StatusKind::None);
  EXPECT_TRUE(app.runtime_updated_at);

  // Empty replaces the two tunnels from before; it is not read as "no news".
  app.apply_runtime_update({std::vector<client::TunnelRuntime>{}});
  EXPECT_TRUE(app.runtime.tunnels.empty());

  // Clearing under another kind must leave the message alone, or a finished refresh would wipe a
  // chat error.
  app.set_status("chat broke", StatusKind::Chat);
  app.clear_status(StatusKind::Refresh);
  EXPECT_EQ(app.status, "chat broke");
  app.clear_status(StatusKind::Chat);
  EXPECT_FALSE(app.status);
}

TEST(DashboardApp, ChatSocketEventsMarkTheConnectionAndTheTranscript) {
  App app;
  // Subscribed before any event, so has_changed() later tells whether something has signalled a
  // reconnect.
  auto receiver = app.subscribe_reconnect();
  app.handle_socket_event(
      socket_event(ChatSocketEvent::Kind::Error, "failed to connect chat websocket: x"));
  // Four events in a row must leave two lines: the second error finds its text already in the
  // status, and the second Unreachable finds its notice already last in the transcript.
  app.handle_socket_event(
      socket_event(ChatSocketEvent::Kind::Error, "failed to connect chat websocket: x"));
  app.handle_socket_event(socket_event(ChatSocketEvent::Kind::Unreachable));
  app.handle_socket_event(socket_event(ChatSocketEvent::Kind::Unreachable));
  EXPECT_TRUE(app.unreachable);
  EXPECT_EQ(app.status, "Daemon unreachable. Type `reconnect` to retry.");
  std::vector<std::string> lines;
  for (const auto& entry : app.transcript) lines.push_back(entry.text);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Chat websocket error: failed to connect chat websocket: x",
                                      "Daemon unreachable. Type `reconnect` to retry."}));

  // Losing the daemon does not signal a reconnect by itself; only the call below does.
  EXPECT_FALSE(receiver.has_changed());
  app.reconnect();
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_FALSE(app.unreachable);
  EXPECT_FALSE(app.status);
  EXPECT_EQ(app.connection_text, "reconnecting");
  EXPECT_EQ(app.transcript.back().text, "Reconnecting to the daemon...");

  app.handle_socket_event(socket_event(ChatSocketEvent::Kind::Connected));
  EXPECT_TRUE(app.connected);
  app.handle_socket_event(socket_event(ChatSocketEvent::Kind::Closed));
  app.handle_socket_event(socket_event(ChatSocketEvent::Kind::Closed));
  EXPECT_FALSE(app.connected);
  EXPECT_EQ(app.transcript.back().text, "Chat websocket closed.");
  // back() alone would also pass with two Closed lines, so the entry before it is checked too.
  EXPECT_NE(app.transcript[app.transcript.size() - 2].text, "Chat websocket closed.");

  // One event has to fill both app.chat and app.catalog, which holds only while the catalog's copy
  // is taken before the event is moved into the chat state.
  ChatSocketEvent config{
      ChatSocketEvent::Kind::Event, {client::chat_event::Config{"c", {{"a", "A", "d"}}, "a"}}, {}};
  app.handle_socket_event(std::move(config));
  EXPECT_EQ(app.chat.channel_id, "c");
  EXPECT_EQ(app.catalog.agents.size(), 1U);
}

TEST(DashboardApp, EffectivePicksFallBackToThePreferences) {
  App app;
  EXPECT_FALSE(app.effective_agent());
  EXPECT_FALSE(app.effective_profile());
  // Three cases for the fall-back: codex has its own profile and workspace, claude has an empty
  // entry, and gemini has no entry.
  app.catalog.preferences =
      json::from_json<client::LauncherPreferencesResponse>(
          json::Json::parse(R"({"selectedAgent":"codex","defaultAgent":"codex",
        "defaultProfileId":"p-default","enabledAgents":[],"localAgentApiEnabled":false,
        "profileConnections":null,"agentPreferences":{
          "codex":{"profileId":"p-codex","workspace":"/w"},"claude":{}}})"))
          .value();
  EXPECT_EQ(app.effective_agent(), "codex");
  EXPECT_EQ(app.effective_profile(), "p-codex");
  EXPECT_EQ(app.effective_workspace(), "/w");
  // Without a profile of its own the agent gets defaultProfileId; the workspace has no such
  // default here and stays empty.
  app.selected_agent = "claude";
  EXPECT_EQ(app.effective_profile(), "p-default");
  EXPECT_FALSE(app.effective_workspace());
  app.selected_agent = "gemini";  // no entry at all
  EXPECT_EQ(app.effective_profile(), "p-default");
  // An explicit pick wins over both the agent's entry and the default.
  app.selected_profile = "mine";
  EXPECT_EQ(app.effective_profile(), "mine");
}

TEST(DashboardApp, LaunchContextAndTheEditableContext) {
  App app;
  EXPECT_TRUE(app.context_editable());
  app.apply_launch_context({});
  EXPECT_FALSE(app.selected_agent);
  // A launch target without a session id means a new session, so agent and workspace may still be
  // changed.
  app.apply_launch_context({.launch_target = "codex", .workspace = "/w"});
  EXPECT_EQ(app.selected_agent, "codex");
  EXPECT_EQ(app.selected_workspace, "/w");
  EXPECT_TRUE(app.new_session_next);
  EXPECT_TRUE(app.context_editable());

  App resumed;
  // With a session id the context belongs to that existing session and is fixed from the start.
  resumed.apply_launch_context({.launch_target = "codex", .session_id = "s"});
  EXPECT_FALSE(resumed.new_session_next);
  EXPECT_FALSE(resumed.context_editable());

  App chatted;
  // Notices do not count as conversation; the first user entry is what locks the context.
  chatted.push_line("notice");
  EXPECT_TRUE(chatted.context_editable());
  chatted.transcript.push_back({TranscriptKind::User, "hi", std::nullopt});
  EXPECT_FALSE(chatted.context_editable());

  App busy;
  // A running turn locks the context even while the transcript is empty.
  busy.chat.turn_active = true;
  EXPECT_FALSE(busy.context_editable());

  App answered;
  // Both fields are filled, as a permission request event does it, because finish_permission has
  // to empty the pair.
  answered.chat.pending_request_id = "r";
  answered.chat.pending_permission = PendingPermission{"r", nullptr};
  answered.finish_permission("Allowed.");
  EXPECT_FALSE(answered.chat.pending_request_id);
  EXPECT_FALSE(answered.chat.pending_permission);
  EXPECT_EQ(answered.notice, "Allowed.");
}

}  // namespace
}  // namespace qb::tui::app
