// The slash commands of a route against a real workspace manager in a temporary data folder, with
// agent hosts that start at once, and the plugin host delivering the replies.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/auth/pair/pairing.h"
#include "core/channels/prompt/handler_commands.h"
#include "core/channels/prompt/handler_sessions.h"
#include "core/channels/prompt/handler_texts.h"
#include "core/launch_sessions/listing.h"
#include "core/log/log.h"
#include "core/workspace/handover/handover.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::channels::prompt::handler {
namespace {

namespace stdfs = std::filesystem;
using acp::AcpError;
using launch_sessions::LaunchSessionEntry;
using workspace::Workspace;
using workspace::WorkspaceId;
using workspace::WorkspaceThreadId;
using workspace::threads::HostBinding;
using workspace::threads::ThreadEvent;
using workspace::threads::ThreadStatus;

// The external sessions are still a stand-in: a switch or pickup that reaches them is told
// their refusal.
constexpr std::string_view kExternalRefusal = "external sessions are not available";

using workspace::manager::testing::InstantHost;

RouteKey im_route(std::string chat = "chat-1") {
  return RouteKey{"wecom", "im-1", std::move(chat), std::nullopt, std::nullopt};
}
RouteKey web_route(std::string chat) {
  return RouteKey{"web", "web", std::move(chat), std::nullopt, std::nullopt};
}

// The program's handover registry lives as long as the program, on a runtime of its own here, so
// that every test's runtime reaches the same registry.
void start_handover_registry() {
  static rt::Runtime runtime(1);
  (void)workspace::handover::global(runtime.executor());
}

struct Reply {
  std::expected<Json, AcpError> result;
  std::vector<std::string> texts;
};

const Json kHandled = Json{{"stopReason", "end_turn"}};

class ChannelCommandsTest : public workspace::manager::testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_handover_registry();
    env_.set("HOME", (root() / "home").string());
    workspace::manager::ManagerOptions options;
    options.hosts = [] { return std::make_shared<InstantHost>(); };
    start_manager(std::move(options));
    host_.emplace(PluginHost::start(runtime_.executor()));
    auto [sender, receiver] = rt::unbounded_channel<ChannelOutput>();
    register_internal_channel(*host_, "im-1", sender);
    register_internal_channel(*host_, "web", sender);
    register_internal_channel(*host_, "tui", sender);
    outputs_.emplace(std::move(receiver));
    stdfs::create_directories(root() / "proj");
    proj_ = run(manager_->register_workspace(root() / "proj")).value();
  }
  void TearDown() override {
    for (const auto& agent : readers_) launch_sessions::unregister_session_reader(agent);
    outputs_.reset();
    host_.reset();
    ManagerTest::TearDown();
  }

  Reply send(const RouteKey& route, const std::string& text) {
    auto command = parse_command(text);
    EXPECT_TRUE(command) << text;
    if (!command) return Reply{std::unexpected(AcpError::internal("no command")), {}};
    Reply reply{run(handle_command(std::move(*command), manager_, *host_,
                                   RouteTarget{route, std::string("msg-1")})),
                {}};
    (void)run(host_->resolve_permission("flush", "flush", Json()));  // every output delivered
    while (auto output = outputs_->try_recv()) {
      if (const auto* text = std::get_if<ChannelOutput::SystemText>(&output->kind)) {
        EXPECT_EQ(text->target.route, route);
        EXPECT_EQ(text->target.reply_to, "msg-1");
        reply.texts.push_back(text->text);
      }
    }
    return reply;
  }

  // A thread of `workspace` with `host`, attached to the route.
  WorkspaceThreadId attach(const RouteKey& route, const WorkspaceId& workspace, HostBinding host) {
    auto runtime = run(manager_->create_route_thread(route, workspace, std::move(host)));
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().chained());
    return runtime ? (*runtime)->status().thread_id : WorkspaceThreadId();
  }

  std::optional<workspace::threads::attachment::RouteAttachment> attachment(const RouteKey& route) {
    return run(manager_->find_route_attachment(route)).value();
  }
  workspace::manager::WorkspaceThread thread(const WorkspaceThreadId& id) {
    return run(manager_->load_thread(id)).value().value();
  }
  std::string threads_log_text() const {
    std::ifstream in(threads_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The agent's own sessions in every directory are these (id, update time), in this order.
  void sessions_of(const std::string& agent,
                   std::vector<std::pair<std::string, std::uint64_t>> sessions) {
    readers_.push_back(agent);
    launch_sessions::register_session_reader(
        agent,
        {[agent, sessions](const stdfs::path& dir, bool) {
           std::vector<LaunchSessionEntry> entries;
           for (const auto& [id, at] : sessions)
             entries.push_back({agent, id, "t-" + id, dir.string(), agent, std::nullopt, at});
           return entries;
         },
         {}});
  }

  // Another thread of the project, whose claude host observed `session`: claude's sessions are
  // then offered in the project too.
  WorkspaceThreadId claude_thread_observing(const std::string& session) {
    auto other = manager_->create_thread(proj_.workspace_id, std::nullopt, {"claude", {}});
    EXPECT_TRUE(run(manager_->append_workspace_thread(other)));
    EXPECT_TRUE(run(workspace::threads::store::append_event(
        manager_->thread_store(),
        ThreadEvent::agent_session_observed(other.thread_id, "claude", std::nullopt, session))));
    return other.thread_id;
  }

  std::optional<PluginHost> host_;
  std::optional<rt::Receiver<ChannelOutput>> outputs_;
  std::vector<std::string> readers_;
  Workspace proj_;
};

TEST_F(ChannelCommandsTest, RepliesThatNeedNoThread) {
  struct Case {
    RouteKey route;
    std::string text;
    std::vector<std::string> texts;
  };
  const std::string ui =
      "Use the UI to start a new chat or to change workspace, agent, profile, "
      "or session.";
  const std::string preview =
      "Preview conversations stay in their workspace and cannot switch sessions.";
  const std::vector<Case> cases = {
      {im_route(), "/help", {help_text()}},
      {im_route(), "qb", {help_text()}},
      {web_route("w1"), "/commands", {help_text()}},
      {im_route(), "/foo   bar", {"Unknown command: /foo bar"}},
      {im_route(), "/workspace nope", {"Unknown command: /workspace nope"}},
      // The browser and terminal chats do these through their UI, listings included.
      {web_route("w1"), "/workspace", {ui}},
      {web_route("w1"), "/agent --switch codex", {ui}},
      {web_route("w1"), "/new", {ui}},
      {web_route("w1"), "/close", {ui}},
      {web_route("w1"), "/switch workspace general", {ui}},
      {web_route("w1"), "/switch codex", {ui}},
      {RouteKey{"tui", "tui", "t1", std::nullopt, std::nullopt}, "/session", {ui}},
      // A preview conversation keeps its session; pairing there is carried out.
      {web_route("ws_preview_abc"), "/pickup ABCD", {preview}},
      {web_route("ws_preview_abc"), "/pair 000000", {"Pairing code is invalid or expired."}},
      // Only a chat id that goes on after the preview prefix is a preview.
      {web_route("ws_preview_"), "/pickup ABCD", {"Handover code is invalid or expired."}},
  };
  for (const auto& c : cases) {
    const Reply reply = send(c.route, c.text);
    ASSERT_TRUE(reply.result) << c.text << ": " << reply.result.error().text;
    EXPECT_EQ(*reply.result, kHandled) << c.text;
    EXPECT_EQ(reply.texts, c.texts) << c.text;
  }
  // None of them opened a thread.
  EXPECT_FALSE(attachment(im_route()));
  EXPECT_FALSE(attachment(web_route("w1")));
}

TEST_F(ChannelCommandsTest, PairingCompletesAPendingSessionOnce) {
  const auto started = auth::pair::start_session();
  ASSERT_TRUE(started);
  EXPECT_EQ(send(im_route(), "/pair " + started->code).texts,
            std::vector<std::string>{"Session paired."});
  EXPECT_EQ(auth::pair::session_status(started->session_id), auth::pair::PairingStatus::Verified);
  const Reply again = send(im_route(), "qb pair " + started->code);
  EXPECT_EQ(again.result, kHandled);
  EXPECT_EQ(again.texts, std::vector<std::string>{"Pairing code is invalid or expired."});
}

TEST_F(ChannelCommandsTest, StatusOnAFreshRouteCreatesItsThread) {
  const Reply reply = send(im_route(), "/status");
  ASSERT_TRUE(reply.result) << reply.result.error().text;
  EXPECT_EQ(*reply.result, kHandled);
  const auto attached = attachment(im_route());
  ASSERT_TRUE(attached);
  const auto status = run(manager_->runtime_for_route(im_route())).value().value()->status();
  EXPECT_EQ(status.thread_id, attached->thread_id);
  ASSERT_EQ(reply.texts.size(), 1u);
  EXPECT_EQ(reply.texts[0], status_text(status));
  EXPECT_TRUE(reply.texts[0].starts_with("Status:\nWorkspace: " + attached->workspace_id.as_str() +
                                         " \u00b7 "));
  EXPECT_NE(reply.texts[0].find("\nThread: " + attached->thread_id.as_str() + "\n"),
            std::string::npos);
  EXPECT_TRUE(reply.texts[0].ends_with("\nProfile: direct\nSession: (not started)"));
  // A second status reports the same thread.
  EXPECT_EQ(send(im_route(), "/status").texts, reply.texts);
  EXPECT_EQ(attachment(im_route())->thread_id, attached->thread_id);
}

TEST_F(ChannelCommandsTest, ListsOfWorkspacesAgentsAndProfiles) {
  stdfs::create_directories(root() / "old");
  const auto old = run(manager_->register_workspace(root() / "old")).value();
  archive(old.workspace_id);
  attach(im_route(), proj_.workspace_id, HostBinding{"codex", std::nullopt});

  // Registered workspaces that are not archived, by id, the route's own marked.
  const auto projection = run(manager_->load_workspace_projection()).value();
  std::vector<Workspace> listed;
  for (const auto& [id, ws] : projection.workspaces)
    if (!ws.archived) listed.push_back(ws);
  ASSERT_EQ(listed.size(), 1u);
  const std::string workspaces = send(im_route(), "/workspace").texts.at(0);
  EXPECT_EQ(workspaces, workspace_list_text(listed, proj_.workspace_id.as_str()));
  EXPECT_NE(workspaces.find("* " + proj_.workspace_id.as_str()), std::string::npos);
  EXPECT_EQ(workspaces.find(old.workspace_id.as_str()), std::string::npos);

  EXPECT_EQ(send(im_route(), "/agent").texts, std::vector<std::string>{agent_list_text("codex")});
  EXPECT_EQ(send(im_route(), "/agent --list").texts,
            std::vector<std::string>{agent_list_text("codex")});
  EXPECT_EQ(send(im_route(), "/profile").texts,
            std::vector<std::string>{"Profiles for codex:\n* direct \u00b7 Launch without "
                                     "Quillbay profile\nSwitch with /profile --switch "
                                     "<profile_id>."});
}

TEST_F(ChannelCommandsTest, SessionListMergesAgentsNewestFirstWithoutSubagentSessions) {
  attach(im_route(), proj_.workspace_id, HostBinding{"codex", std::nullopt});
  // Seven codex sessions; the newest one belongs to a subagent of this workspace.
  sessions_of("codex", {{"c7-aaaaaaaa", 70},
                        {"c6-aaaaaaaa", 60},
                        {"c5-aaaaaaaa", 50},
                        {"c4-aaaaaaaa", 40},
                        {"c3-aaaaaaaa", 30},
                        {"c2-aaaaaaaa", 20},
                        {"c1-aaaaaaaa", 10}});
  // Claude is asked because a closed thread of the workspace observed a claude session.
  sessions_of("claude", {{"k1-bbbbbbbb", 55}, {"k0-bbbbbbbb", 5}});
  const auto other = claude_thread_observing("k1-bbbbbbbb");
  auto agent =
      workspace::threads::ThreadAgent::create(workspace::ThreadAgentId("ta_1"), "turn_1", "w",
                                              "codex", std::nullopt, "b", "w", std::nullopt);
  agent.session_id = "c7-aaaaaaaa";
  const ThreadEvent events[] = {
      ThreadEvent::multi_agent_turn_initialized(
          other,
          workspace::threads::MultiAgentTurn::create(
              "turn_1", workspace::threads::MultiAgentTurnMode::Parallel, {agent.id}),
          {agent}),
      ThreadEvent::closed(other, std::string("done")),
  };
  for (const auto& event : events)
    ASSERT_TRUE(run(workspace::threads::store::append_event(manager_->thread_store(), event)));
  const auto status = run(manager_->open_route(im_route())).value()->status();
  const auto sessions = run(list_sessions(manager_, status));
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c6-aaaaaaaa", "k1-bbbbbbbb", "c5-aaaaaaaa",
                                           "c4-aaaaaaaa", "c3-aaaaaaaa"}));
  const Reply reply = send(im_route(), "/session --list");
  ASSERT_EQ(reply.texts.size(), 1u);
  EXPECT_EQ(reply.texts[0], session_list_text(status, sessions));
  EXPECT_NE(reply.texts[0].find("- k1-bbbbb [claude] \u00b7 t-k1-bbbbbbbb \u00b7 updated 55"),
            std::string::npos);
}

// Nothing fails the listing: an unreadable workspace log costs the extra agents and, since the
// exclusions come from it too, the route's own agent's sessions; each loss leaves one warning.
TEST_F(ChannelCommandsTest, SessionListingSurvivesAnUnreadableWorkspaceLog) {
  attach(im_route(), proj_.workspace_id, HostBinding{"codex", std::nullopt});
  sessions_of("codex", {{"c1-aaaaaaaa", 10}});
  const auto status = run(manager_->open_route(im_route())).value()->status();
  {
    std::ofstream log(workspaces_log(), std::ios::app);
    log << "{not json}\n{not json}\n";
  }
  log::CaptureSink logs;
  EXPECT_TRUE(run(list_sessions(manager_, status)).empty());
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.level != log::Level::Warn || record.target != "common::channels::prompt::handler")
      continue;
    std::string line = record.message;
    for (const auto& field : record.fields)
      if (field.key == "agent_id" || field.key == "workspace")
        line += " " + field.key + "=" + field.value;
    warnings.push_back(line);
  }
  const std::string dir = status.cwd.string();
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "failed to expand session listing across observed agents workspace=" + dir,
                "failed to list resumable sessions agent_id=codex workspace=" + dir}));
}

TEST_F(ChannelCommandsTest, SessionSwitchMatchesFullOrShortIdsOfTheListOnly) {
  attach(im_route(), proj_.workspace_id, HostBinding{"codex", std::nullopt});
  // Five per agent and five in all: zz-old-5 misses the first limit, zz-old-4 the second.
  sessions_of("codex", {{"abcdefgh-1111", 90},
                        {"zz-old-1", 14},
                        {"zz-old-2", 13},
                        {"zz-old-3", 12},
                        {"zz-old-4", 11},
                        {"zz-old-5", 10}});
  sessions_of("claude", {{"abcdefgh-2222", 80}});
  claude_thread_observing("x");
  const auto before = attachment(im_route())->thread_id;

  struct Case {
    std::string id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", "Session 'abcdefgh' is ambiguous; use the full session id."},
      {"abcdefg", "Session 'abcdefg' was not found for the current agent/workspace."},
      {"zz-old-5", "Session 'zz-old-5' was not found for the current agent/workspace."},
      {"zz-old-4", "Session 'zz-old-4' was not found for the current agent/workspace."},
  };
  for (const auto& c : cases) {
    const Reply reply = send(im_route(), "/session --switch " + c.id);
    EXPECT_EQ(reply.result, kHandled) << c.id;
    EXPECT_EQ(reply.texts, std::vector<std::string>{c.text}) << c.id;
    // The route stays where it was whenever the switch is refused.
    EXPECT_EQ(attachment(im_route())->thread_id, before) << c.id;
  }

  // A listed session of the route's own agent, then one of another agent seen in the workspace:
  // each moves the route to the thread bound to that session.
  for (const std::string id : {"zz-old-3", "abcdefgh-2222"}) {
    const Reply reply = send(im_route(), "/session --switch " + id);
    EXPECT_EQ(reply.result, kHandled) << id;
    const auto moved = attachment(im_route());
    ASSERT_TRUE(moved) << id;
    EXPECT_NE(moved->thread_id, before) << id;
    EXPECT_EQ(reply.texts, std::vector<std::string>{"Resumed session " + id + " in thread " +
                                                    moved->thread_id.as_str() + "."})
        << id;
  }
}

TEST_F(ChannelCommandsTest, PickupTakesAHandoverCodeOnce) {
  using workspace::handover::HandoverTarget;
  const auto code = run(workspace::handover::issue_code(HandoverTarget{
                            "openai-codex", "sess-1", (root() / "proj").string(), std::nullopt}))
                        .value();
  Reply reply = send(im_route(), "/pickup " + code);
  EXPECT_EQ(reply.result, kHandled);
  // No thread holds the handed-over session and the agent does not list it.
  EXPECT_EQ(reply.texts, std::vector<std::string>{
                             "Could not pickup session: session 'sess-1' was not found for agent "
                             "'codex' in workspace " +
                             (root() / "proj").string()});
  reply = send(im_route(), "/pickup " + code);
  EXPECT_EQ(reply.texts, std::vector<std::string>{"Handover code is invalid or expired."});

  // An agent the catalog does not know fails the command with invalid params.
  const auto unknown = run(workspace::handover::issue_code(
                               HandoverTarget{"mystery", "s", root().string(), std::nullopt}))
                           .value();
  reply = send(im_route(), "/pickup " + unknown);
  ASSERT_FALSE(reply.result);
  EXPECT_EQ(reply.result.error(), (AcpError{-32602, "Unknown agent 'mystery'", std::nullopt}));
  EXPECT_TRUE(reply.texts.empty());
}

TEST_F(ChannelCommandsTest, AgentAndProfileSwitches) {
  const auto first = attach(im_route(), proj_.workspace_id, HostBinding{"claude", std::nullopt});

  // Unknown agents and profiles change nothing.
  Reply reply = send(im_route(), "/agent --switch nope");
  EXPECT_EQ(reply.result.error(), (AcpError{-32602, "Unknown agent 'nope'", std::nullopt}));
  reply = send(im_route(), "/profile --switch missing");
  EXPECT_EQ(reply.result.error(),
            (AcpError{-32602, "Profile 'missing' was not found.", std::nullopt}));
  EXPECT_EQ(attachment(im_route())->thread_id, first);

  // The same agent (by alias) switches the profile in place; "off" is the direct profile.
  for (const std::string text :
       {"/agent --switch claude-code", "/profile --switch off", "/switch claude+default"}) {
    reply = send(im_route(), text);
    EXPECT_EQ(reply.result, kHandled) << text;
    EXPECT_EQ(reply.texts, std::vector<std::string>{"Switched profile to direct."}) << text;
    EXPECT_EQ(attachment(im_route())->thread_id, first) << text;
  }
  EXPECT_EQ(thread(first).host_binding, (HostBinding{"claude", "direct"}));

  // Another agent moves the route to a new thread in the same workspace; the old one stays open.
  reply = send(im_route(), "/switch host codex");
  EXPECT_EQ(reply.result, kHandled);
  const auto moved = attachment(im_route());
  ASSERT_TRUE(moved);
  EXPECT_EQ(reply.texts, std::vector<std::string>{"Switched agent to codex in new thread " +
                                                  moved->thread_id.as_str() + "."});
  EXPECT_NE(moved->thread_id, first);
  EXPECT_EQ(moved->workspace_id, proj_.workspace_id);
  EXPECT_EQ(thread(moved->thread_id).host_binding.agent_id, "codex");
  EXPECT_EQ(thread(first).status, ThreadStatus::Open);

  // A route without a thread gets a new one with the requested host.
  reply = send(im_route("fresh"), "/agent --switch gemini-cli");
  EXPECT_EQ(reply.result, kHandled);
  const auto fresh = attachment(im_route("fresh"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(reply.texts, std::vector<std::string>{"Switched agent to gemini in new thread " +
                                                  fresh->thread_id.as_str() + "."});
  EXPECT_EQ(thread(fresh->thread_id).host_binding.agent_id, "gemini");

  // A command for the agent opens the route and starts its host before it is sent; the agent's
  // answer is the command's.
  reply = send(im_route(), "/agent compact");
  EXPECT_EQ(reply.result, kHandled);
  EXPECT_TRUE(reply.texts.empty());
}

TEST_F(ChannelCommandsTest, NewAndCloseThreads) {
  const auto first = attach(im_route(), proj_.workspace_id, HostBinding{"codex", "direct"});

  Reply reply = send(im_route(), "/new");
  EXPECT_EQ(reply.result, kHandled);
  const auto renewed = attachment(im_route());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(reply.texts,
            std::vector<std::string>{"Started new thread " + renewed->thread_id.as_str() + "."});
  EXPECT_NE(renewed->thread_id, first);
  EXPECT_EQ(renewed->workspace_id, proj_.workspace_id);
  EXPECT_EQ(thread(renewed->thread_id).host_binding, (HostBinding{"codex", "direct"}));
  EXPECT_EQ(thread(first).status, ThreadStatus::Closed);
  EXPECT_NE(threads_log_text().find("user started a new thread"), std::string::npos);

  reply = send(im_route(), "/close");
  EXPECT_EQ(reply.result, kHandled);
  EXPECT_EQ(reply.texts, std::vector<std::string>{"Thread closed. Use /new to start again."});
  EXPECT_FALSE(attachment(im_route()));
  EXPECT_EQ(thread(renewed->thread_id).status, ThreadStatus::Closed);
  EXPECT_NE(threads_log_text().find("user closed"), std::string::npos);

  // Closing a route without a thread still confirms; /new then gives it the route's default.
  reply = send(im_route(), "/close");
  EXPECT_EQ(reply.texts, std::vector<std::string>{"Thread closed. Use /new to start again."});
  reply = send(im_route(), "/new");
  EXPECT_EQ(reply.result, kHandled);
  const auto defaulted = attachment(im_route());
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(reply.texts,
            std::vector<std::string>{"Started new thread " + defaulted->thread_id.as_str() + "."});
}

TEST_F(ChannelCommandsTest, WorkspaceEntryTakesOnlyRegisteredWorkspaces) {
  stdfs::create_directories(root() / "other");
  const auto other = run(manager_->register_workspace(root() / "other")).value();
  stdfs::create_directories(root() / "archived");
  const auto archived = run(manager_->register_workspace(root() / "archived")).value();
  archive(archived.workspace_id);
  stdfs::create_directories(root() / "unregistered");
  const auto first = attach(im_route(), proj_.workspace_id, HostBinding{"codex", std::nullopt});
  const auto workspaces_before = run(manager_->load_workspace_projection()).value();

  struct Refusal {
    std::string text;
    std::string selector;
  };
  const std::vector<Refusal> refusals = {
      {"/workspace --switch ws_nope", "ws_nope"},
      {"/workspace --switch " + archived.workspace_id.as_str(), archived.workspace_id.as_str()},
      {"/workspace --switch general", "general"},
      {"/switch workspace " + (root() / "unregistered").string(),
       (root() / "unregistered").string()},
      {"/switch workspace " + (root() / "missing").string(), (root() / "missing").string()},
      {"/switch workspace " + archived.workspace_id.as_str(), archived.workspace_id.as_str()},
  };
  for (const auto& r : refusals) {
    const Reply reply = send(im_route(), r.text);
    EXPECT_EQ(reply.result,
              std::unexpected(AcpError::internal("workspace '" + r.selector + "' not found")))
        << r.text;
    EXPECT_TRUE(reply.texts.empty()) << r.text;
    EXPECT_EQ(attachment(im_route())->thread_id, first) << r.text;
  }
  // Nothing was registered on the way.
  EXPECT_EQ(run(manager_->load_workspace_projection()).value(), workspaces_before);

  // A registered workspace, by id or (legacy) by its directory, gets a new thread for the route
  // with the route's host; the old thread stays open.
  for (const std::string& text : {"/workspace --switch " + other.workspace_id.as_str(),
                                  "/switch workspace " + (root() / "proj").string()}) {
    const auto before = attachment(im_route())->thread_id;
    const Reply reply = send(im_route(), text);
    EXPECT_EQ(reply.result, kHandled) << text;
    const auto entered = attachment(im_route());
    EXPECT_EQ(reply.texts, std::vector<std::string>{"Entered workspace and started thread " +
                                                    entered->thread_id.as_str() + "."})
        << text;
    EXPECT_NE(entered->thread_id, before) << text;
    EXPECT_EQ(thread(entered->thread_id).host_binding.agent_id, "codex") << text;
    EXPECT_EQ(thread(before).status, ThreadStatus::Open) << text;
  }
  EXPECT_EQ(attachment(im_route())->workspace_id, proj_.workspace_id);

  // Once the general workspace is registered, both forms enter it by its name.
  ASSERT_TRUE(run(manager_->ensure_general_workspace(root() / "general")));
  for (const std::string text : {"/workspace --switch general", "/switch workspace general"}) {
    const Reply reply = send(im_route(), text);
    EXPECT_EQ(reply.result, kHandled) << text;
    const auto entered = attachment(im_route());
    EXPECT_EQ(entered->workspace_id, workspace::general_workspace_id()) << text;
    EXPECT_EQ(reply.texts, std::vector<std::string>{"Entered workspace and started thread " +
                                                    entered->thread_id.as_str() + "."})
        << text;
  }
}

}  // namespace
}  // namespace qb::channels::prompt::handler
