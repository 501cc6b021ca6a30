/*
 * Puts popups and catalogs straight into the app and checks how keys and picks change them. Most
 * tests set the popup's page, row and origin by hand, press Enter through popup::activate, and
 * then read the popup, the selected values, the notice and the status. Others call the picking,
 * request-building and display functions directly, without any popup. Commands for the chat are
 * read from the fixture's queue, and the steps within a test share one app, so their order
 * matters.
 */
#include "tui/app/popup.h"

#include <gtest/gtest.h>

#include "core/json/record.h"
#include "tui/app/app_fixture.h"

namespace qb::tui::app {
namespace {

using client::ChatCommand;

client::LaunchSessionInfo launch_session(std::string agent, std::string id) {
  client::LaunchSessionInfo s;
  s.agent_id = std::move(agent);
  // The id is copied, not moved, because the next line still reads it. The agent has been moved,
  // so the workspace is built from s.agent_id: "codex" gives "/ws/codex".
  s.session_id = id;
  s.short_id = id.substr(0, 4);
  s.workspace = "/ws/" + s.agent_id;
  return s;
}

client::LauncherPreferencesResponse preferences(std::string_view json) {
  // value() throws when the JSON does not fit the record, so a wrong test text fails at once.
  return json::from_json<client::LauncherPreferencesResponse>(json::Json::parse(json)).value();
}

// An app with a loaded catalog.
struct Picker : AppFixture {
  Picker() {
    app.catalog.agents = {{"codex", "Codex", ""}, {"claude", "Claude", ""}};
    app.catalog.workspaces = {{"/a", false, false}, {"/b", true, false}};
    client::ModelProfileSummary p;
    p.id = "p1";
    p.label = "Work";
    app.catalog.profiles = {p};
    // The sessions of the two agents are mixed so that a position in the filtered list differs
    // from one in the catalog: "c-session-2" is third here but second among those of codex.
    app.catalog.launch_sessions = {launch_session("codex", "c-session-1"),
                                   launch_session("claude", "k-session-1"),
                                   launch_session("codex", "c-session-2")};
  }
  // Sets the popup directly and so skips the load that the real opening functions wait for.
  void open(PopupFamily family, PopupPage page, std::size_t kind, PopupOrigin origin) {
    app.popup = Popup{origin, family, page, kind, 0, 0};
  }
  void enter() { runtime.block_on(popup::activate(app, api, queue.first)); }
};

TEST(Popup, MenusWrapAndPagesStepBack) {
  Picker p;
  p.open(PopupFamily::Settings, PopupPage::Menu, 0, PopupOrigin::Menu);
  // Up from row 0 wraps to the last of the five menu rows, and Down from there returns to 0.
  popup::move_up(p.app);
  EXPECT_EQ(p.app.popup->row, popup::kDone);
  popup::move_down(p.app);
  EXPECT_EQ(p.app.popup->row, 0U);

  // Runtime status: menu -> agents list -> detail, and back with the rows restored.
  p.app.runtime.agent_runtimes.push_back({.thread_id = "t1"});
  p.open(PopupFamily::RuntimeStatus, PopupPage::Menu, 0, PopupOrigin::Menu);
  // Row 2 is the list of agent runtimes, which has the one entry added above. Enter turns the row
  // into the kind and starts the list at row 0.
  p.app.popup->row = 2;
  p.enter();
  EXPECT_EQ(p.app.popup->page, PopupPage::List);
  EXPECT_EQ(p.app.popup->kind, 2U);
  p.enter();
  EXPECT_EQ(p.app.popup->page, PopupPage::Detail);
  EXPECT_EQ(p.app.popup->detail_row, 0U);
  // A detail page has no rows, so the row stays at 0 and does not touch the saved detail_row.
  popup::move_down(p.app);
  EXPECT_EQ(p.app.popup->row, 0U);
  popup::back(p.app);
  EXPECT_EQ(p.app.popup->page, PopupPage::List);
  popup::back(p.app);
  EXPECT_EQ(p.app.popup->page, PopupPage::Menu);
  // The menu row is not stored on its own; it is restored from the list's kind.
  EXPECT_EQ(p.app.popup->row, 2U);
  popup::back(p.app);
  EXPECT_FALSE(p.app.popup);

  // An empty runtime list has no detail to open; a list that shrinks pulls the row back.
  p.open(PopupFamily::RuntimeStatus, PopupPage::List, 1, PopupOrigin::Menu);
  p.enter();
  EXPECT_EQ(p.app.popup->page, PopupPage::List);
  p.open(PopupFamily::RuntimeStatus, PopupPage::List, 0, PopupOrigin::Menu);
  p.app.runtime.channels.resize(3);
  p.app.popup->row = 2;
  // The update replaces three channels with none while row 2 is selected, and the row has to
  // follow without a key press.
  p.app.apply_runtime_update({std::vector<client::ChannelRuntime>{}});
  EXPECT_EQ(p.app.popup->row, 0U);
}

TEST(Popup, AgentPicksClearTheRestUnlessTheSameAgent) {
  Picker p;
  p.app.selected_agent = "codex";
  p.app.selected_profile = "p1";
  p.app.selected_workspace = "/a";
  p.app.session_id = "s";
  // Row 0 is the agent already selected, so profile, workspace and session survive.
  popup::select_row(p.app, popup::kAgents, 0);
  EXPECT_EQ(p.app.selected_profile, "p1");
  EXPECT_EQ(p.app.session_id, "s");
  popup::select_row(p.app, popup::kAgents, 1);
  EXPECT_EQ(p.app.selected_agent, "claude");
  EXPECT_FALSE(p.app.selected_profile);
  EXPECT_FALSE(p.app.selected_workspace);
  EXPECT_FALSE(p.app.session_id);
  EXPECT_EQ(p.app.notice, "selected agent claude");
  popup::select_row(p.app, popup::kAgents, 9);  // beyond the list: nothing
  EXPECT_EQ(p.app.selected_agent, "claude");

  popup::select_row(p.app, popup::kProfiles, 1);
  EXPECT_EQ(p.app.notice, "selected profile Work");
  popup::select_row(p.app, popup::kProfiles, 0);
  EXPECT_FALSE(p.app.selected_profile);
  EXPECT_EQ(p.app.notice, "direct profile");
  popup::select_row(p.app, popup::kWorkspaces, 1);
  EXPECT_EQ(p.app.notice, "selected workspace /b");
}

TEST(Popup, SelectionsBecomeTheirRequestsOrErrors) {
  Picker p;
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(popup::apply_selection(p.app, popup::kAgents)));
  EXPECT_EQ(std::get<std::string>(popup::apply_selection(p.app, popup::kProfiles)),
            "select an agent before choosing a profile");
  // No error here although there is no agent either: the missing workspace is noticed first and
  // means there is nothing to store.
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(popup::apply_selection(p.app, popup::kWorkspaces)));
  // With a workspace chosen there is something to store, and now the missing agent is an error.
  p.app.selected_workspace = "/a";
  EXPECT_EQ(std::get<std::string>(popup::apply_selection(p.app, popup::kWorkspaces)),
            "select an agent before choosing a workspace");

  p.app.selected_agent = "codex";
  using Request = client::ApiRequest<client::LauncherPreferencesResponse>;
  // No profile is selected, yet a request is built; its body carries null for "direct".
  const auto profile = std::get<Request>(popup::apply_selection(p.app, popup::kProfiles));
  EXPECT_EQ(profile.head.path, "/api/launcher/agent-profile");
  EXPECT_EQ(profile.head.method, http::Method::Put);
  EXPECT_EQ(json::to_compact(*profile.head.body), R"({"agentId":"codex","profileId":null})");
  const auto workspace = std::get<Request>(popup::apply_selection(p.app, popup::kWorkspaces));
  EXPECT_EQ(workspace.head.path, "/api/launcher/agent-workspace");
  EXPECT_EQ(std::get<Request>(popup::apply_selection(p.app, popup::kAgents)).head.path,
            "/api/launcher/selected-agent");
}

TEST(Popup, EnterOnSettingsListsStoresOrRefuses) {
  Picker p;
  // An empty workspace list with nothing chosen: no request, back to the menu.
  p.app.catalog.workspaces.clear();
  // Row 0 does not exist in the empty list, so the pick changes nothing and no request is made,
  // but the list is still left for menu row 2.
  p.open(PopupFamily::Settings, PopupPage::List, popup::kWorkspaces, PopupOrigin::Menu);
  p.enter();
  EXPECT_EQ(p.app.popup->page, PopupPage::Menu);
  EXPECT_EQ(p.app.popup->row, popup::kWorkspaces);
  EXPECT_FALSE(p.app.status);

  // A pick whose request fails keeps the local choice and shows why; a direct list closes.
  p.open(PopupFamily::Settings, PopupPage::List, popup::kAgents, PopupOrigin::Direct);
  // Row 1 is "claude". The request gets no answer, so the status shows the failure, while the
  // selection made before the request stays.
  p.app.popup->row = 1;
  p.enter();
  EXPECT_FALSE(p.app.popup);
  EXPECT_EQ(p.app.selected_agent, "claude");
  EXPECT_EQ(p.app.status_kind, StatusKind::Refresh);
  EXPECT_TRUE(p.app.status->starts_with("failed to reach ")) << *p.app.status;

  // After the first message the context is read-only, but sessions still load.
  p.app.chat_started = true;
  // Enter is refused with a notice, and the popup stays open for the user to close.
  p.open(PopupFamily::Settings, PopupPage::List, popup::kAgents, PopupOrigin::Direct);
  p.enter();
  EXPECT_EQ(p.app.notice, "settings are read-only");
  EXPECT_TRUE(p.app.popup);
  p.app.selected_agent = "codex";
  p.open(PopupFamily::Settings, PopupPage::List, popup::kSessions, PopupOrigin::Menu);
  // Row 0 is "new", so row 2 means the second session of codex, "c-session-2". Counting in the
  // unfiltered catalog would give "k-session-1".
  p.app.popup->row = 2;
  p.enter();
  EXPECT_FALSE(p.app.popup);
  auto sent = p.queue.second.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<client::chat_command::ResumeSession>(sent->value).session_id, "c-session-2");
  EXPECT_EQ(p.app.session_id, "c-session-2");
  EXPECT_EQ(p.app.selected_workspace, "/ws/codex");
  // The resume has replaced the notice "selected session" that the pick sets first.
  EXPECT_EQ(p.app.notice, "resuming session c-session-2");
}

TEST(Popup, SessionListFollowsTheEffectiveAgent) {
  Picker p;
  // With no agent in effect nothing is filtered out.
  EXPECT_EQ(popup::agent_launch_sessions(p.app).size(), 3U);
  // Nothing is selected in the app itself, so the agent comes from the preferences, where
  // selectedAgent goes before defaultAgent.
  p.app.catalog.preferences = preferences(
      R"({"selectedAgent":"claude","defaultAgent":"codex","enabledAgents":[],"localAgentApiEnabled":false,"profileConnections":null,"agentPreferences":{}})");
  const auto claude = popup::agent_launch_sessions(p.app);
  ASSERT_EQ(claude.size(), 1U);
  EXPECT_EQ(claude[0]->session_id, "k-session-1");
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kSessions, 0));
  p.app.session_id = "k-session-1";
  EXPECT_FALSE(popup::is_current_row(p.app, popup::kSessions, 0));
  // Row 1 is the only session of claude. Row 2 lies beyond the list and is simply not current.
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kSessions, 1));
  EXPECT_FALSE(popup::is_current_row(p.app, popup::kSessions, 2));
  // A kind without a list has no current row.
  EXPECT_FALSE(popup::is_current_row(p.app, 7, 0));
}

TEST(Popup, MenuValuesAndCurrentMarks) {
  Picker p;
  EXPECT_EQ(popup::settings_value(p.app, popup::kAgents), "\u2014");
  EXPECT_EQ(popup::settings_value(p.app, popup::kProfiles), "direct");
  EXPECT_EQ(popup::settings_value(p.app, popup::kWorkspaces), "\u2014");
  EXPECT_EQ(popup::settings_value(p.app, popup::kSessions), "new");
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kProfiles, 0));

  // A default profile in the preferences is in effect: the "direct" row is not current.
  p.app.catalog.preferences = preferences(
      R"({"selectedAgent":"codex","defaultAgent":"codex","defaultProfileId":"p1",
          "enabledAgents":[],"localAgentApiEnabled":false,"profileConnections":null,"agentPreferences":{"codex":{"workspace":"/b"}}})");
  EXPECT_EQ(popup::settings_value(p.app, popup::kProfiles), "p1");
  EXPECT_FALSE(popup::is_current_row(p.app, popup::kProfiles, 0));
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kProfiles, 1));
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kAgents, 0));
  // The workspace in effect comes from the preferences kept for codex: "/b", which is index 1 in
  // the catalog.
  EXPECT_TRUE(popup::is_current_row(p.app, popup::kWorkspaces, 1));
  p.app.session_id = "0123456789";
  // The menu shows the first 8 of the 10 characters.
  EXPECT_EQ(popup::settings_value(p.app, popup::kSessions), "01234567");
  p.app.selected_agent = "";
  EXPECT_EQ(popup::settings_value(p.app, popup::kAgents), "");
}

}  // namespace
}  // namespace qb::tui::app
