// Test label: concurrent

#include "core/channels/prompt/handler_host.h"

#include <gtest/gtest.h>

#include "core/channels/prompt/ingress_test_support.h"
#include "core/testing/files.h"
#include "core/workspace/threads/store.h"

namespace qb::channels::prompt::handler {
namespace {

using testing::IngressTest;
using testing::system_texts;
using workspace::threads::HostBinding;
using workspace::threads::attachment::RouteAttachmentEvent;
using workspace::threads::attachment::RouteVisibility;
using workspace::threads::runtime::ThreadRuntimeHandle;
using Outcome = std::expected<HostStartOutcome, acp::AcpError>;

// Drives each awaitable to its end through run(), so outputs and attachments can be checked right
// after a call returns.
class HostStartTest : public IngressTest {
 protected:
  // Every start uses message id "m-1", which the tests look for in the targets, and has no cancel
  // watcher. Without a capture argument no transcript is collected.
  Outcome start(const ThreadRuntimeHandle& runtime, const RouteKey& route, bool force_announce,
                bool quiet, std::optional<rt::UnboundedSender<ChannelOutput>> capture = {}) {
    return run(start_host_runtime(HostStartRequest{.manager = manager_,
                                                   .runtime = runtime,
                                                   .channels = *host_,
                                                   .route = RouteTarget{route, "m-1"},
                                                   .cancel = std::nullopt,
                                                   .capture = std::move(capture),
                                                   .force_announce = force_announce,
                                                   .quiet = quiet}));
  }
  ThreadRuntimeHandle open(const RouteKey& route) {
    return run(manager_->open_route(route)).value();
  }
  std::optional<workspace::threads::attachment::RouteAttachment> attachment(const RouteKey& route) {
    return run(manager_->attachment_store().find(route)).value();
  }
};

// Runs three starts on one runtime: a cold one, a warm one and a warm one with the announcement
// forced. All are quiet, so no turns or subagent transcripts mix into the counted outputs.
TEST_F(HostStartTest, ColdStartAnnouncesAgentThenSessionAndAWarmOneStaysQuiet) {
  auto runtime = open(route_);
  auto first = start(runtime, route_, false, true);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, HostStartOutcome::Started);

  auto outputs = take_outputs();
  // The order matters as well as the count: agent ready, session ready, session info.
  ASSERT_EQ(outputs.size(), 3u);
  const auto& ready = std::get<ChannelOutput::AgentReady>(outputs[0].kind);
  EXPECT_EQ(ready.agent, "Fake Agent");  // the reported title before the name
  EXPECT_EQ(ready.version, "1.2");
  EXPECT_EQ(ready.target, (RouteTarget{route_, "m-1"}));
  EXPECT_EQ(std::get<ChannelOutput::SessionReady>(outputs[1].kind).session_id, "s1");
  const auto& info = std::get<ChannelOutput::SessionInfo>(outputs[2].kind).info;
  const auto status = runtime->status();
  EXPECT_EQ(info.session_id, "s1");
  EXPECT_EQ(info.start, launch_sessions::ChannelSessionStart::New);
  EXPECT_EQ(info.thread_id, status.thread_id.as_str());
  EXPECT_EQ(info.workspace_id, status.workspace_id.as_str());
  EXPECT_EQ(info.workspace_path, status.cwd.string());
  EXPECT_EQ(info.agent.id, "codex");
  EXPECT_EQ(info.agent.name, "Fake Agent");
  // An empty time is a valid result here and does not keep the session info from being sent.
  EXPECT_FALSE(info.updated_at);  // the agent's own listing does not hold the session

  // The host is live and the session unchanged: nothing to tell.
  ASSERT_TRUE(start(runtime, route_, false, true));
  // The earlier outputs were taken above, so an empty list shows that the second start itself sent
  // nothing.
  EXPECT_TRUE(take_outputs().empty());

  // Asked to announce: session ready and info, the session now resumed; no agent ready.
  ASSERT_TRUE(start(runtime, route_, true, true));
  outputs = take_outputs();
  // Forcing covers the session outputs only. The agent ready output depends on there having been
  // no live host, hence two outputs rather than three.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(std::get<ChannelOutput::SessionReady>(outputs[0].kind).session_id, "s1");
  EXPECT_EQ(std::get<ChannelOutput::SessionInfo>(outputs[1].kind).info.start,
            launch_sessions::ChannelSessionStart::Resumed);
  // Three calls but one recorded agent start: the second and third reused the host.
  EXPECT_EQ(fake_->starts.size(), 1u);
}

// The thread is bound to an agent id that has no definition. Even a forced, loud start must then
// end after the one refusal text.
TEST_F(HostStartTest, AgentThatCannotRunOverAcpIsRefusedWithOneText) {
  auto workspace = run(manager_->register_workspace(root())).value();
  auto runtime =
      run(manager_->create_route_thread(route_, workspace.workspace_id, HostBinding{"nosuch", {}}))
          .value();
  // A chat with no attachment of its own makes it visible that the refusal happens before the
  // attach step.
  RouteKey other = route_;
  other.chat_id = "chat-unattached";
  auto outcome = start(runtime, other, true, false);
  // The refusal arrives as a value; an error here would mean that the start itself had failed.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, HostStartOutcome::Rejected);
  auto outputs = take_outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(system_texts(outputs)[0].first, "Unknown agent 'nosuch'");
  EXPECT_EQ(system_texts(outputs)[0].second, "m-1");
  EXPECT_FALSE(attachment(other));
  EXPECT_TRUE(fake_->starts.empty());
}

// Before a host start the route is attached to the thread, unless it is attached hidden or
// already attached to it.
TEST_F(HostStartTest, HostStartAttachesTheRouteUnlessHiddenOrAlreadyThere) {
  // Names the state of the route's attachment just before the start.
  enum class Before { None, OtherThread, Hidden, ThisThread };
  struct Case {
    Before before;
    // True when the start is expected to change the stored attachment.
    bool appends;
    // True when the attachment names the started runtime's thread afterwards, whether the start
    // put it there or it was there before.
    bool ends_on_this_thread;
    RouteVisibility visibility;
  };
  const Case cases[] = {
      {Before::None, true, true, RouteVisibility::Visible},
      {Before::OtherThread, true, true, RouteVisibility::Visible},
      {Before::Hidden, false, false, RouteVisibility::Hidden},
      {Before::ThisThread, false, true, RouteVisibility::Visible},
  };
  auto workspace = run(manager_->register_workspace(root())).value();
  int n = 0;
  for (const auto& c : cases) {
    RouteKey owner = route_;
    // Each case has its own chats, such as "owner-1" and "route-1" for the first, so no attachment
    // carries over to the next case.
    owner.chat_id = "owner-" + std::to_string(++n);
    RouteKey route = route_;
    route.chat_id = "route-" + std::to_string(n);
    auto runtime =
        run(manager_->create_route_thread(owner, workspace.workspace_id, HostBinding{"codex", {}}))
            .value();
    // Creating this second thread attaches the route to it. Every case therefore begins in the
    // OtherThread state, and the switch below changes it where needed.
    auto other =
        run(manager_->create_route_thread(route, workspace.workspace_id, HostBinding{"codex", {}}))
            .value();
    const auto& store = manager_->attachment_store();
    switch (c.before) {
      case Before::None:
        ASSERT_TRUE(run(manager_->detach_route(route)));
        break;
      case Before::OtherThread:
        break;
      case Before::Hidden: {
        // The event is built as a visible attach and changed to hidden before it is stored, still
        // naming the other thread.
        auto event = RouteAttachmentEvent::attached(route, workspace.workspace_id,
                                                    other->status().thread_id);
        std::get<RouteAttachmentEvent::Attached>(event.kind).visibility = RouteVisibility::Hidden;
        ASSERT_TRUE(run(store.append(event)));
        break;
      }
      case Before::ThisThread:
        ASSERT_TRUE(run(
            manager_->attach_route(route, workspace.workspace_id, runtime->status().thread_id)));
        break;
    }
    const auto before = attachment(route);
    ASSERT_TRUE(start(runtime, route, false, true));
    auto now = attachment(route);
    ASSERT_TRUE(now) << n;
    // For None the earlier value is empty, so any attachment counts as a change. For ThisThread
    // the two must be equal in full, not just in thread.
    EXPECT_EQ(now != before, c.appends) << n;
    // The hidden case still names the other thread although the start succeeded.
    EXPECT_EQ(now->thread_id == runtime->status().thread_id, c.ends_on_this_thread) << n;
    EXPECT_EQ(now->visibility, c.visibility) << n;
  }
}

// A capturing caller gets the replayed transcript between its markers, all before the agent
// ready; without a replay nothing reaches the capture queue.
TEST_F(HostStartTest, ReplayGoesToTheCaptureQueueBeforeTheAnnouncements) {
  RouteKey web{"web", "web", "chat-web", std::nullopt, std::nullopt};
  auto runtime = open(web);
  ASSERT_TRUE(start(runtime, web, false, true));  // creates session s1
  // Stopping the host makes the next start a cold one, which has to restore the session instead of
  // reusing a live host.
  run(runtime->stop());
  take_outputs();

  auto [quiet_tx, quiet_rx] = rt::unbounded_channel<ChannelOutput>();
  ASSERT_TRUE(start(runtime, web, false, true, quiet_tx));
  // The session is restored here too, but a quiet start reports no replay, so not even the markers
  // are queued.
  EXPECT_EQ(quiet_rx.len(), 0u);
  run(runtime->stop());
  take_outputs();

  auto [tx, rx] = rt::unbounded_channel<ChannelOutput>();
  ASSERT_TRUE(start(runtime, web, false, false, tx));
  // The markers go out even when no reply was captured between them, so an empty transcript still
  // gives two items.
  ASSERT_EQ(rx.len(), 2u);
  auto replay_start = rx.try_recv().value();
  auto replay_done = rx.try_recv().value();
  EXPECT_EQ(std::get<ChannelOutput::ReplayStart>(replay_start.kind).session_id, "s1");
  EXPECT_EQ(std::get<ChannelOutput::ReplayDone>(replay_done.kind).session_id, "s1");
  auto outputs = take_outputs();
  // Only the first three outputs are fixed, as a loud start on a web route may add more after the
  // session info.
  ASSERT_GE(outputs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ChannelOutput::AgentReady>(outputs[0].kind));
  // The host was stopped but the runtime still knew "s1", so the session counts as resumed
  // although the host is new.
  EXPECT_EQ(std::get<ChannelOutput::SessionInfo>(outputs[2].kind).info.start,
            launch_sessions::ChannelSessionStart::Resumed);
  // Checks the request as well as the announcement: the last agent start was asked to restore
  // "s1".
  EXPECT_EQ(fake_->starts.back().restore.session_id, "s1");
}

// Browser and terminal routes that are not quiet are told the thread's multi-agent turns,
// after the session; plugin routes and quiet starts never are.
TEST_F(HostStartTest, MultiAgentTurnsAreAnnouncedOnlyToLoudLocalRoutes) {
  using workspace::threads::ThreadAgent;
  using workspace::threads::ThreadEvent;
  auto workspace = run(manager_->register_workspace(root())).value();
  // The thread is built from stored events, which gives it multi-agent turns without running any
  // agents.
  const auto id = workspace::WorkspaceThreadId::create();
  const auto append = [&](const ThreadEvent& event) {
    ASSERT_TRUE(run(workspace::threads::store::append_event(manager_->thread_store(), event)));
  };
  append(ThreadEvent::created(id, workspace.workspace_id, {}, {}, HostBinding{"codex", {}}));
  // Two turns, each with one agent of its own.
  for (const std::string k : {"1", "2"}) {
    const workspace::ThreadAgentId agent("a" + k);
    append(ThreadEvent::multi_agent_turn_initialized(
        id,
        workspace::threads::MultiAgentTurn::create(
            "mat_" + k, workspace::threads::MultiAgentTurnMode::Parallel, {agent}),
        {ThreadAgent::create(agent, "mat_" + k, "a" + k, "codex", {}, "b", "w", {})}));
  }
  // Opened only after the events are stored, so that its status holds both turns.
  auto runtime = run(manager_->runtime_for_thread(id)).value();

  struct Case {
    RouteKey route;
    bool quiet;
    bool turns;
  };
  const Case cases[] = {
      {{"web", "web", "chat-w", std::nullopt, std::nullopt}, false, true},
      {{"tui", "tui", "chat-t", std::nullopt, std::nullopt}, true, false},
      {{"telegram", "bot-1", "chat-p", std::nullopt, std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    take_outputs();
    // The announcement is forced because the later cases find the host live and the session
    // unchanged, and would otherwise get no session info to compare the turns with.
    ASSERT_TRUE(start(runtime, c.route, true, c.quiet));
    auto outputs = take_outputs();
    std::vector<std::string> turns;
    bool after_info = false;
    for (const auto& o : outputs) {
      if (std::holds_alternative<ChannelOutput::SessionInfo>(o.kind)) after_info = true;
      if (const auto* t = std::get_if<ChannelOutput::MultiAgentTurn>(&o.kind)) {
        EXPECT_TRUE(after_info);
        // The thread has two agents, yet each turn must carry only its own: "a1" with "mat_1" and
        // "a2" with "mat_2".
        ASSERT_EQ(t->agents.size(), 1u);
        EXPECT_EQ(t->agents[0].id.as_str(), t->turn.id == "mat_1" ? "a1" : "a2");
        turns.push_back(t->turn.id);
      }
    }
    const std::vector<std::string> expected =
        c.turns ? std::vector<std::string>{"mat_1", "mat_2"} : std::vector<std::string>{};
    // Comparing the whole list checks the order of the turns and that none is sent twice.
    EXPECT_EQ(turns, expected) << c.route.channel_kind;
  }
}

}  // namespace
}  // namespace qb::channels::prompt::handler
