// Test label: concurrent

#include "core/channels/bridge_handler.h"
#include "core/channels/permission.h"
#include "core/channels/subagent_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/rt/task.h"
#include "core/testing/eventually.h"
#include "core/workspace/manager/manager_test_support.h"
#include "core/workspace/threads/runtime/events.h"

namespace qb::channels {
namespace {

namespace wt = workspace::threads;
namespace stdfs = std::filesystem;
using qb::testing::eventually;
using workspace::manager::ManagerOptions;

// Leaves the two optional fields at the end of the key empty; a test that needs a topic sets
// topic_id itself.
RouteKey route(std::string kind, std::string instance, std::string chat) {
  return RouteKey{std::move(kind), std::move(instance), std::move(chat), std::nullopt,
                  std::nullopt};
}

// A literal that does not parse makes value() throw, which fails the test at once instead of
// letting a broken value into a comparison.
Json parse(std::string_view text) {
  return json::parse(text).value();
}

// The default session id is the one the serialized reply in the first handler test expects.
Json chunk(std::string text, std::string session = "sess-1") {
  return message_chunk_value(std::move(session), std::move(text), ChunkRole::Agent);
}

// The text of a notification's content, or `none`.
std::string text_of(const Json& notification, std::string none = "") {
  const Json* text = content_text(notification);
  return text != nullptr ? text->get<std::string>() : none;
}

// Instance and topic are left out, so a name identifies a route here because the test routes use
// different chat ids.
std::string route_name(const RouteKey& r) {
  return r.channel_kind + ":" + r.chat_id;
}

// What the handler put on the plugin host's queue, in order.
struct Seen {
  std::vector<ChannelOutput> outputs;
  // Each entry owns the reply end of its request. Destroying the entry drops that end, which is
  // how a test plays a plugin host that forgets a request.
  std::vector<PluginHostCommand::RegisterPermission> registered;
  std::vector<std::string> removed;

  // "<kind>:<chat>" of each ThreadReply, with "#<reply_to>" when it has one.
  std::vector<std::string> reply_routes() const {
    std::vector<std::string> names;
    for (const auto& out : outputs)
      if (const auto* reply = std::get_if<ChannelOutput::ThreadReply>(&out.kind))
        names.push_back(route_name(reply->target.route) +
                        (reply->target.reply_to ? "#" + *reply->target.reply_to : ""));
    return names;
  }
  // The texts of the ThreadReply chunks.
  std::vector<std::string> reply_texts() const {
    std::vector<std::string> texts;
    for (const auto& out : outputs)
      if (const auto* reply = std::get_if<ChannelOutput::ThreadReply>(&out.kind)) {
        // std::get throws for another kind of payload, so a reply that is not a session
        // notification fails the test rather than being skipped.
        const auto& n = std::get<AcpSessionNotificationPayload>(reply->reply.payload.value);
        texts.push_back(text_of(n.notification, "<no text>"));
      }
    return texts;
  }
  // "<kind>:<chat>=<text>" of each system text.
  std::vector<std::string> system_texts() const {
    std::vector<std::string> texts;
    for (const auto& out : outputs)
      if (const auto* text = std::get_if<ChannelOutput::SystemText>(&out.kind))
        texts.push_back(route_name(text->target.route) +
                        (text->target.reply_to ? "#" + *text->target.reply_to : "") + "=" +
                        text->text);
    return texts;
  }
  // "<kind>:<chat>=<status>" of each SubagentStatus.
  std::vector<std::string> statuses() const {
    std::vector<std::string> all;
    for (const auto& out : outputs)
      if (const auto* s = std::get_if<ChannelOutput::SubagentStatus>(&out.kind))
        all.push_back(route_name(s->route) + "=" +
                      s->agent.to_value()["status"].get<std::string>());
    return all;
  }
};

// Runs the handler against a real manager and thread, with the plugin host replaced by the
// receiving end of its queue. The thread has two visible routes, web_ and tui_, and the hidden
// plugin_; origin_ is not attached and becomes a target when a turn is registered for it. Tests
// feed the handler, then take() what it queued.
class BridgeHandlerTest : public workspace::manager::testing::ManagerTest {
 protected:
  void SetUp() override {
    // Goes past ManagerTest::SetUp to the fixture beneath it, because the manager is started right
    // here with options of its own.
    TempDataDirTest::SetUp();
    // Nothing here prompts the thread, so no runtime asks for a host.
    start_manager(ManagerOptions{[] { return std::shared_ptr<wt::runtime::ThreadHost>(); }});
    stdfs::create_directories(root() / "proj");
    workspace_ = run(manager_->register_workspace(root() / "proj")).value().workspace_id;
    // Creating the thread for web_ also attaches that route, so the two others are the ones
    // attached by hand.
    runtime_handle_ = run(manager_->create_route_thread(web_, workspace_, {"codex", {}})).value();
    attach(tui_);
    attach(plugin_, wt::attachment::RouteVisibility::Hidden);
    handler_ = make_handler();
  }
  void TearDown() override {
    // The handler and the runtime handle are let go before the base class takes the manager down,
    // so neither still holds the runtime by then.
    handler_.reset();
    runtime_handle_.reset();
    ManagerTest::TearDown();
  }

  std::shared_ptr<ChannelBridgeHandler> make_handler(std::shared_ptr<ReplayCapture> capture = {}) {
    auto status = runtime_handle_->status();
    // Changes this copy of the status and not the thread. The handler takes its ids from the
    // status, so replies must name the profile "work".
    status.profile_id = "work";
    auto handler = ChannelBridgeHandler::create(runtime_.executor(), manager_, host_,
                                                runtime_handle_, status, std::move(capture));
    // Subagent agents cannot be resolved here: every start fails before any process runs.
    agents::runtime::ResolveContext resolve;
    // With no definition for any agent, an assignment gets as far as a failed start, which gives
    // the tests a predictable final status without a process.
    resolve.agent_def = [](std::string_view) -> const resources::AgentDef* { return nullptr; };
    handler->set_subagent_start({std::nullopt, std::move(resolve), std::chrono::milliseconds(1)});
    return handler;
  }
  void attach(const RouteKey& r, wt::attachment::RouteVisibility visibility =
                                     wt::attachment::RouteVisibility::Visible) {
    auto event = wt::attachment::RouteAttachmentEvent::attached(
        r, workspace_, runtime_handle_->status().thread_id);
    // The event is built without a visibility argument, so the wanted one is written into it
    // before it is stored.
    std::get<wt::attachment::RouteAttachmentEvent::Attached>(event.kind).visibility = visibility;
    ASSERT_TRUE(run(manager_->attachment_store().append(event)).has_value());
  }
  // Gives the thread a multi-agent turn "mat_1" with the ready subagents "ta_1" and "ta_2".
  void add_subagents() {
    const auto thread_id = runtime_handle_->status().thread_id;
    std::vector<wt::ThreadAgent> agents;
    for (const char* id : {"ta_1", "ta_2"})
      agents.push_back(wt::ThreadAgent::create(workspace::ThreadAgentId(id), "mat_1", id, "codex",
                                               {}, std::string("qb/") + id,
                                               (root() / "trees" / id).string(), {}));
    auto event = wt::ThreadEvent::multi_agent_turn_initialized(
        thread_id,
        wt::MultiAgentTurn::create("mat_1", wt::MultiAgentTurnMode::Parallel,
                                   {agents[0].id, agents[1].id}),
        agents);
    // Appended to the store and also emitted on the handle, since the tests read the agents back
    // through the handle's snapshot.
    ASSERT_TRUE(run(wt::runtime::append_thread_event(runtime_handle_->store(), event)));
    ASSERT_TRUE(run(runtime_handle_->emit_thread_event(event)));
  }
  // Registers a running turn of `r` in the thread's turn slot.
  wt::runtime::ActiveTurnSlot::Registration begin_turn(const RouteKey& r,
                                                       std::optional<std::string> reply_to) {
    // The turn runs for as long as the returned registration is held or until release(). A test
    // that drops the result has no origin.
    return runtime_handle_->active_turn()->register_turn(r, std::move(reply_to));
  }
  wt::ThreadAgentStatus status_of(std::string_view id) {
    // at() throws for an unknown id, so a mistyped agent fails the test instead of giving a
    // default status.
    return runtime_handle_->thread_snapshot()
        .agents.at(workspace::ThreadAgentId(std::string(id)))
        .status;
  }

  // Moves what is queued now into `seen_`.
  void drain() {
    std::lock_guard lock(mu_);
    // try_recv does not wait, so this ends at the first moment the queue is empty. Commands of
    // other kinds are taken off the queue and dropped.
    while (auto command = commands_.try_recv()) {
      if (auto* out = std::get_if<PluginHostCommand::Output>(&*command)) {
        seen_.outputs.push_back(std::move(*out->output));
      } else if (auto* reg = std::get_if<PluginHostCommand::RegisterPermission>(&*command)) {
        seen_.registered.push_back(std::move(*reg));
      } else if (auto* rem = std::get_if<PluginHostCommand::RemovePermission>(&*command)) {
        seen_.removed.push_back(rem->request_id);
      }
    }
  }
  Seen take() {
    // drain() locks mu_ itself and the mutex is not recursive, so it has to return before the lock
    // is taken here.
    drain();
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Waits until `ready` holds for what has been seen so far, then takes it.
  Seen take_when(const std::function<bool(const Seen&)>& ready) {
    // seen_ grows from one poll to the next, so the condition is judged on everything since the
    // last take. On a timeout the expectation fails and what did arrive is still returned.
    EXPECT_TRUE(eventually([&] {
      drain();
      std::lock_guard lock(mu_);
      return ready(seen_);
    }));
    return take();
  }

  void notify(const Json& n) {
    // Runs the coroutine to its end, so the outputs of this notification are already queued when
    // the call returns. The ASSERT on the next line leaves this helper alone, not the calling
    // test.
    auto done = run(handler_->session_notification(n));
    ASSERT_TRUE(done.has_value()) << done.error().text;
  }
  void finish(bool completed) { ASSERT_TRUE(run(handler_->prompt_finished(completed))); }

  const RouteKey web_ = route("web", "web", "chat-w");
  const RouteKey tui_ = route("tui", "tui", "chat-t");
  const RouteKey plugin_ = route("telegram", "tg-1", "chat-p");
  // Shares the plugin instance of plugin_ but is another chat, so matching by instance alone would
  // confuse the two.
  const RouteKey origin_ = route("telegram", "tg-1", "chat-o");
  // Has to stay above host_ and commands_: members are initialized in declaration order, and those
  // two are references into this pair.
  std::pair<PluginHost, rt::Receiver<PluginHostCommand::Any>> channel_ = PluginHost::channel();
  PluginHost& host_ = channel_.first;
  rt::Receiver<PluginHostCommand::Any>& commands_ = channel_.second;
  workspace::WorkspaceId workspace_;
  wt::runtime::ThreadRuntimeHandle runtime_handle_;
  std::shared_ptr<ChannelBridgeHandler> handler_;
  std::mutex mu_;
  Seen seen_;
};

// Used where several routes get the same output and their order is not part of the expectation.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RoutesWithOrigin, OriginIsAddedOnceAndAloneCarriesItsReplyReference) {
  const RouteKey a = route("web", "web", "a");
  const RouteKey b = route("tui", "tui", "b");
  RouteKey topic = a;
  topic.topic_id = "t1";  // differs from `a` in one field only
  const struct {
    std::vector<RouteKey> routes;
    std::optional<RouteTarget> origin;
    std::vector<RouteTarget> expected;
  } cases[] = {
      {{a, b}, std::nullopt, {{a, {}}, {b, {}}}},
      {{a, b}, RouteTarget{b, "m-1"}, {{a, {}}, {b, "m-1"}}},
      {{a, b}, RouteTarget{b, std::nullopt}, {{a, {}}, {b, {}}}},
      {{a}, RouteTarget{topic, "m-2"}, {{a, {}}, {topic, "m-2"}}},
      {{}, RouteTarget{a, "m-3"}, {{a, "m-3"}}},
  };
  // The comparison includes order: the existing routes first, an added origin last. The case with
  // no routes at all is what remains to the handler when its manager is gone.
  for (const auto& c : cases)
    EXPECT_EQ(ChannelBridgeHandler::routes_with_origin(c.routes, c.origin), c.expected);
}

TEST_F(BridgeHandlerTest, RepliesReachVisibleRoutesAndTheOriginWithItsReplyReference) {
  // origin_ is not attached to the thread, so it can appear below only through this turn.
  auto turn = begin_turn(origin_, "msg-9");
  notify(chunk("hello"));
  Seen seen = take();
  ASSERT_EQ(seen.outputs.size(), 3u);
  // The attached routes in no particular order, then the origin, which alone has a reference;
  // the hidden plugin route gets nothing.
  auto names = seen.reply_routes();
  // The origin is appended after the attached routes, so its place is known while theirs is not.
  EXPECT_EQ(names.back(), "telegram:chat-o#msg-9");
  names.pop_back();
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"tui:chat-t", "web:chat-w"}));
  const auto& reply = std::get<ChannelOutput::ThreadReply>(seen.outputs[0].kind).reply;
  // Compares the complete text, which pins the member names and their order as well as the values
  // taken from the status.
  EXPECT_EQ(json::to_compact(reply.serialize()),
            R"({"workspaceId":")" + workspace_.as_str() + R"(","threadId":")" +
                runtime_handle_->status().thread_id.as_str() +
                R"(","agent":{"id":"codex","profile":"work","sessionId":"sess-1"},)"
                R"("payload":{"kind":"acp_session_notification","notification":{"sessionId":)"
                R"("sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":)"
                R"("text","text":"hello"}}}}})");

  // The hidden route is served while it is the origin; no turn: attached routes only.
  turn.release();
  {
    // The registration ends with this block, so the last notification is sent with no turn at all.
    auto hidden_turn = begin_turn(plugin_, std::nullopt);
    notify(chunk("x"));
    EXPECT_EQ(take().reply_routes().back(), "telegram:chat-p");
  }
  notify(chunk("y"));
  EXPECT_EQ(sorted(take().reply_routes()), (std::vector<std::string>{"tui:chat-t", "web:chat-w"}));
}

TEST_F(BridgeHandlerTest, ProtocolTextNeverReachesARouteAndOtherUpdatesPassUnchanged) {
  // Tags split across chunks; the tool call keeps its text, tags included.
  const Json tool =
      parse(R"({"sessionId":"sess-1","update":{"sessionUpdate":"tool_call","toolCallId":"c1",)"
            R"("title":"<qb-agent-protocol>x</qb-agent-protocol>"}})");
  const Json thought =
      parse(R"({"sessionId":"sess-1","update":{"sessionUpdate":"agent_thought_chunk",)"
            R"("content":{"type":"text","text":"<qb-agent-protocol>"}}})");
  // The first chunk breaks off inside the opening tag and shows "Done. " alone. The next three
  // hold the rest of the block and show nothing, which proves that the tag is recognized across
  // chunk borders.
  for (const Json& n :
       {chunk("Done. <qb-agent-"), chunk("protocol>{\"protocol\":"),
        chunk("\"qb-agent-protocol\"}</qb-agent-"), chunk("protocol>"), tool, thought})
    notify(n);
  Seen seen = take();
  // Two routes each: the visible text of the first chunk, then the two other updates.
  ASSERT_EQ(seen.outputs.size(), 6u);
  const auto texts = seen.reply_texts();
  EXPECT_EQ(texts[0], "Done. ");
  EXPECT_EQ(texts[1], "Done. ");
  // Outputs come in pairs, one per visible route: 0 and 1 are the text, 2 and 3 the tool call, 4
  // and 5 the thought.
  const auto& t = std::get<ChannelOutput::ThreadReply>(seen.outputs[2].kind).reply;
  EXPECT_EQ(std::get<AcpSessionNotificationPayload>(t.payload.value).notification, tool);
  EXPECT_EQ(texts[4], "<qb-agent-protocol>");
}

TEST_F(BridgeHandlerTest, NotificationWithoutUpdateKindIsLoggedAsNone) {
  log::CaptureSink logs;
  notify(parse(R"({"sessionId":"s-2","update":{"content":{}}})"));
  notify(parse(R"({"sessionId":"s-3"})"));
  const std::string prefix = "[ChannelBridgeHandler] session_notification thread=" +
                             runtime_handle_->status().thread_id.as_str();
  EXPECT_TRUE(logs.contains(prefix + " session=s-2 kind=<none>"));
  EXPECT_TRUE(logs.contains(prefix + " session=s-3 kind=<none>"));
  // Two notifications on two routes: a missing kind affects the log line and not the delivery.
  EXPECT_EQ(take().outputs.size(), 4u);
}

TEST_F(BridgeHandlerTest, CaptureKeepsRepliesInOrderUntilSwitchedOff) {
  auto capture = std::make_shared<ReplayCapture>();
  capture->set_capturing(true);
  // The capture can be given at creation only, so the fixture's handler is replaced by one that
  // has it.
  handler_ = make_handler(capture);
  log::CaptureSink logs;
  notify(chunk("one"));
  notify(chunk("<qb-agent-protocol>{}"));  // nothing visible: no log line, no capture entry
  notify(chunk("</qb-agent-protocol>"));
  notify(chunk("two"));  // after a closed block: words fail the envelope but are shown
  EXPECT_TRUE(take().outputs.empty());
  auto kept = capture->take();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(text_of(std::get<AcpSessionNotificationPayload>(kept[0].payload.value).notification),
            "one");
  EXPECT_EQ(text_of(std::get<AcpSessionNotificationPayload>(kept[1].payload.value).notification),
            "two");
  std::size_t lines = 0;
  for (const auto& r : logs.records())
    if (r.message.find("session_notification") != std::string::npos) ++lines;
  // One line for "one" and one for "two". Capturing does not suppress the log line, while the two
  // chunks without visible text return before it.
  EXPECT_EQ(lines, 2u);

  capture->set_capturing(false);
  // The handler is the same as before: switching the shared capture off is enough to send replies
  // to both visible routes again.
  notify(chunk("three"));
  EXPECT_EQ(take().outputs.size(), 2u);
  // The earlier take() emptied the capture, and "three" was not added to it.
  EXPECT_TRUE(capture->take().empty());
}

TEST_F(BridgeHandlerTest, GoneManagerLeavesOnlyTheOrigin) {
  auto turn = begin_turn(origin_, "m");
  std::weak_ptr<workspace::manager::WorkspaceManager> weak = manager_;
  manager_.reset();
  // Shows that neither the handler nor the runtime handle keeps the manager alive; if one did, the
  // attached routes would still be found below.
  ASSERT_TRUE(weak.expired());
  notify(chunk("hi"));
  EXPECT_EQ(take().reply_routes(), (std::vector<std::string>{"telegram:chat-o#m"}));
  turn.release();
  notify(chunk("hi"));
  // With no manager there are no attached routes, and with no turn there is no origin, so the
  // reply has no target and the call still succeeds.
  EXPECT_TRUE(take().outputs.empty());
}

TEST_F(BridgeHandlerTest, PermissionRequestsThatEndWithoutAWait) {
  const Json asked =
      parse(R"({"sessionId":"s","toolCall":{"toolCallId":"c"},"options":[{"optionId":"allow",)"
            R"("name":"Allow","kind":"allow_once"}]})");
  const Json cancelled = parse(R"({"outcome":{"outcome":"cancelled"}})");

  // Without options: invalid params, nothing shown or registered, turn or not.
  auto turn = begin_turn(origin_, std::nullopt);
  // A turn is running here, so the refusal comes from the missing options and not from a missing
  // turn.
  for (const char* text : {R"({"sessionId":"s","options":[]})", R"({"sessionId":"s"})"}) {
    auto refused = run(handler_->request_permission(parse(text)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, acp::kInvalidParams);
  }
  EXPECT_TRUE(take().outputs.empty());
  turn.release();

  // No turn: cancelled at once, nothing shown.
  auto no_turn = run(handler_->request_permission(asked));
  EXPECT_EQ(no_turn.value(), cancelled);
  // Nothing may be registered either, because an entry without a shown request could not be
  // answered.
  Seen nothing = take();
  EXPECT_TRUE(nothing.outputs.empty());
  EXPECT_TRUE(nothing.registered.empty());

  // A turn already cancelled: shown, then withdrawn, and cancelled.
  auto cancelled_turn = begin_turn(origin_, "m-1");
  // Cancelling leaves the turn registered, so the request still finds its target; the wait for an
  // answer then ends at once.
  runtime_handle_->active_turn()->cancel();
  EXPECT_EQ(run(handler_->request_permission(asked)).value(), cancelled);
  Seen seen = take();
  ASSERT_EQ(seen.registered.size(), 1u);
  ASSERT_EQ(seen.outputs.size(), 1u);
  const auto& shown = std::get<ChannelOutput::PermissionRequest>(seen.outputs[0].kind);
  EXPECT_EQ(shown.target, (RouteTarget{origin_, "m-1"}));
  EXPECT_EQ(shown.request, asked);
  // The registration is keyed by the instance of the route that was asked, here that of origin_.
  EXPECT_EQ(seen.registered[0].keys, std::set<std::string>{"tg-1"});
  // The id is the one shown to the user, so the plugin host can drop exactly this request.
  EXPECT_EQ(seen.removed, std::vector<std::string>{shown.request_id});
}

TEST_F(BridgeHandlerTest, PermissionAnswersAndDropsAreReturnedAndTheRequestWithdrawn) {
  const Json asked = parse(R"({"sessionId":"s","options":[{"optionId":"allow"}]})");
  const Json answer =
      parse(R"({"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"k":1}})");
  const Json cancelled = parse(R"({"outcome":{"outcome":"cancelled"}})");
  // The three ways a waiting request can end: an answer, the loss of its reply end, and the end of
  // the turn.
  enum class End { Answer, Drop, Cancel };
  for (End end : {End::Answer, End::Drop, End::Cancel}) {
    auto turn = begin_turn(origin_, std::nullopt);
    // Spawned rather than run, because the request stays suspended until the test ends it further
    // down.
    auto waiting = rt::spawn(runtime_.executor(), handler_->request_permission(asked));
    // Registration and display are separate commands, so both have to be seen before the id is
    // compared.
    Seen seen =
        take_when([](const Seen& s) { return !s.registered.empty() && !s.outputs.empty(); });
    const std::string id = seen.registered[0].request_id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(std::get<ChannelOutput::PermissionRequest>(seen.outputs[0].kind).request_id, id);
    // Nothing is withdrawn while the request waits; otherwise the check after the join would not
    // show that ending it is the cause.
    EXPECT_TRUE(seen.removed.empty());
    if (end == End::Answer) (void)std::move(seen.registered[0].reply).send(answer);
    if (end == End::Drop) seen.registered.clear();  // the plugin host forgets the request
    if (end == End::Cancel) turn.release();
    // The outer result belongs to the joined task, the inner one to the request itself.
    auto got = run(waiting.join());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    // The answer comes back whole, including its "_meta" member; the two other endings look the
    // same to the agent.
    EXPECT_EQ(**got, end == End::Answer ? answer : cancelled);
    // The withdrawal is sent after an answer too, not just after a cancelled wait.
    EXPECT_EQ(take().removed, std::vector<std::string>{id});
  }
}

TEST_F(BridgeHandlerTest, TurnEndShowsHeldTextAndTellsEnvelopeErrorsToWebRoutesOnly) {
  const struct {
    std::vector<std::string> chunks;
    bool completed;
    std::vector<std::string> trailing;  // one per output route
    std::optional<std::string> notice;
  } cases[] = {
      // A held start of the opening tag is shown when the turn ends.
      {{"text <qb-agent"}, true, {"<qb-agent", "<qb-agent", "<qb-agent"}, std::nullopt},
      {{"a <qb-agent-protocol>{"}, true, {}, std::string(agent_protocol::kNotClosedText)},
      {{"<qb-agent-protocol>{}</qb-agent-protocol> more"},
       true,
       {},
       std::string(agent_protocol::kNotFinalText)},
      // A turn that did not complete: held text shown, the block left alone.
      {{"<qb-agent-protocol>{\"x\": 1</qb-agent-protocol>"}, false, {}, std::nullopt},
      {{"<qb-agent-protocol>"}, false, {}, std::nullopt},
      {{}, true, {}, std::nullopt},
  };
  // One handler serves all the cases in turn, so each case also shows that the one before it left
  // no text or open block behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.empty() ? "<nothing>" : c.chunks[0]);
    auto turn = begin_turn(origin_, "m-2");
    for (const auto& text : c.chunks) notify(chunk(text));
    (void)take();
    finish(c.completed);
    Seen seen = take();
    // Held text goes to the output routes, which include the origin, so the first case expects it
    // three times and not twice.
    EXPECT_EQ(seen.reply_texts(), c.trailing);
    if (c.notice) {
      // No "#m-2" appears in these names: the origin is a plugin route, so it gets no notice and
      // its reply reference is not used.
      EXPECT_EQ(sorted(seen.system_texts()),
                (std::vector<std::string>{"tui:chat-t=Subagent assignment ignored: " + *c.notice,
                                          "web:chat-w=Subagent assignment ignored: " + *c.notice}));
    } else {
      EXPECT_TRUE(seen.system_texts().empty());
    }
  }
}

TEST_F(BridgeHandlerTest, AssignmentRefusalsAreOneNoticeAndChangeNothing) {
  add_subagents();
  // ta_2 runs already.
  ASSERT_TRUE(run(wt::runtime::events::handle_runtime_event(
      runtime_handle_, workspace::ThreadAgentId("ta_2"), wt::ThreadAgentStatus::Running, {}, {})));
  // The id goes in as given and the remaining fields come from extra, so a case can spoil one
  // field and keep the others valid.
  auto block = [](std::string to, std::string extra = R"(,"turn_id":"mat_1","task":"Go")") {
    return R"({"protocol":"qb-agent-protocol","kind":"assignment","to_agent_id":")" + to + "\"" +
           extra + "}";
  };
  const std::string ignored = "Subagent assignment ignored: ";
  const struct {
    std::string block;
    std::optional<std::string> notice;  // none: nothing at all
  } cases[] = {
      {R"({"protocol":"qb-agent-protocol","kind":"report"})", std::nullopt},
      {"{not json", ignored + "invalid qb-agent-protocol JSON: "},
      {R"({"kind":"assignment"})",
       ignored + "qb-agent-protocol payload missing string field `protocol`"},
      {block(" ta_1 "), "Subagent assignment ignored for  ta_1 : subagent not found"},
      {block("ta_2"), "Subagent assignment ignored for ta_2: subagent is already running"},
      {block("ta_1", R"(,"turn_id":"mat_9","task":"Go")"),
       "Subagent assignment ignored for ta_1: assignment `turn_id` expected `mat_1`, got `mat_9`"},
      {block("ta_1", R"(,"turn_id":"mat_1","task":"  ")"),
       "Subagent assignment ignored for ta_1: assignment `task` must be a non-empty string"},
  };
  auto turn = begin_turn(origin_, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    run(handler_->assign_subagent(c.block));
    // A refusal queues one notice on each of the two web routes, so two outputs are awaited. The
    // case without a notice takes what is there, since the call has already finished.
    auto texts =
        take_when([&](const Seen& s) { return !c.notice || s.outputs.size() >= 2; }).system_texts();
    if (!c.notice) {
      EXPECT_TRUE(texts.empty());
      continue;
    }
    ASSERT_EQ(texts.size(), 2u);
    // Searched for rather than compared, because the notice for broken JSON goes on with the
    // parser's own message.
    for (const auto& t : texts) EXPECT_NE(t.find("=" + *c.notice), std::string::npos) << t;
  }
  // No refused block may leave a trace, least of all the two that name ta_1 correctly and fail on
  // their content.
  EXPECT_EQ(status_of("ta_1"), wt::ThreadAgentStatus::Ready);

  // No prompt running.
  turn.release();
  // The same block would be accepted if a prompt were running, so the ended turn is the sole
  // reason for this refusal.
  run(handler_->assign_subagent(block("ta_1")));
  EXPECT_EQ(sorted(take().system_texts()),
            (std::vector<std::string>{"tui:chat-t=" + std::string(kTurnGoneText),
                                      "web:chat-w=" + std::string(kTurnGoneText)}));
  EXPECT_EQ(status_of("ta_1"), wt::ThreadAgentStatus::Ready);
}

TEST_F(BridgeHandlerTest, AnAppliedAssignmentIsShownAndItsStatusesReachTheWebRoutes) {
  add_subagents();
  auto turn = begin_turn(origin_, "m-3");
  // Goes the whole way from streamed text to the spawned run. The line break after the closing tag
  // does not count as text following the block.
  notify(
      chunk("Delegating.<qb-agent-protocol>{\"protocol\":\"qb-agent-protocol\",\"kind\":"
            "\"assignment\",\"turn_id\":\"mat_1\",\"to_agent_id\":\"ta_1\",\"task\":\" \\n "
            "Fix it\\n \"}</qb-agent-protocol>\n"));
  (void)take();
  // Returns once the assignment has been recorded and shown; the run goes on in the background,
  // which is why the outputs are awaited below.
  finish(true);
  // Running, then the start's failure as the subagent's error; each on the two web routes only.
  Seen seen = take_when([](const Seen& s) {
    std::size_t statuses = 0;
    for (const auto& out : s.outputs)
      statuses += std::holds_alternative<ChannelOutput::SubagentStatus>(out.kind);
    // Two statuses on two routes make four.
    return statuses >= 4;
  });
  EXPECT_EQ(sorted(seen.statuses()),
            (std::vector<std::string>{"tui:chat-t=error", "tui:chat-t=running", "web:chat-w=error",
                                      "web:chat-w=running"}));
  std::vector<std::string> shown;
  for (const auto& out : seen.outputs)
    if (const auto* n = std::get_if<ChannelOutput::SubagentAcpNotification>(&out.kind)) {
      EXPECT_EQ(n->agent.id.as_str(), "ta_1");
      // The task was " \n Fix it\n ": the space and line breaks around it are gone in the message,
      // and the words are kept.
      EXPECT_EQ(n->notification, message_chunk_value("subagent:ta_1", "Host assignment:\n\nFix it",
                                                     ChunkRole::User));
      shown.push_back(route_name(n->route));
    }
  EXPECT_EQ(sorted(shown), (std::vector<std::string>{"tui:chat-t", "web:chat-w"}));
  // An applied assignment gives no notice; its failed start is reported as a status instead.
  EXPECT_TRUE(seen.system_texts().empty());
  // The background run records this status, so it is polled for and not read once.
  ASSERT_TRUE(eventually([&] { return status_of("ta_1") == wt::ThreadAgentStatus::Error; }));
  EXPECT_EQ(
      runtime_handle_->thread_snapshot().agents.at(workspace::ThreadAgentId("ta_1")).last_error,
      "No resource definition for agent 'codex'");
  // The directory is there although the start failed, so the worktree is prepared before the agent
  // is resolved.
  EXPECT_TRUE(stdfs::is_directory(root() / "trees" / "ta_1"));
}

TEST_F(BridgeHandlerTest, TwoAssignmentsOfOneSubagentAtOnceStartItOnce) {
  add_subagents();
  auto turn = begin_turn(origin_, std::nullopt);
  const std::string block =
      R"({"protocol":"qb-agent-protocol","kind":"assignment","turn_id":"mat_1",)"
      R"("to_agent_id":"ta_1","task":"Go"})";
  // Both are spawned before either is joined, so they may overlap. Which of them wins is open, and
  // the expectations below count results without naming the winner.
  auto first = rt::spawn(runtime_.executor(), handler_->assign_subagent(block));
  auto second = rt::spawn(runtime_.executor(), handler_->assign_subagent(block));
  ASSERT_TRUE(run(first.join()).has_value());
  ASSERT_TRUE(run(second.join()).has_value());
  // Waiting for the statuses is enough: both calls have been joined, so the refusal is already on
  // the queue.
  Seen seen = take_when([](const Seen& s) { return s.statuses().size() >= 4; });
  // One start (running, then its error), one refusal.
  EXPECT_EQ(sorted(seen.statuses()),
            (std::vector<std::string>{"tui:chat-t=error", "tui:chat-t=running", "web:chat-w=error",
                                      "web:chat-w=running"}));
  EXPECT_EQ(sorted(seen.system_texts()),
            (std::vector<std::string>{
                "tui:chat-t=Subagent assignment ignored for ta_1: subagent is already running",
                "web:chat-w=Subagent assignment ignored for ta_1: subagent is already running"}));
}

TEST_F(BridgeHandlerTest, StatusQueueServesExactlyTheWebAndTuiRoutes) {
  add_subagents();
  // Attaches two visible routes that nearly match: one kind merely starts with "web", the other
  // differs in case. Both have to be left out.
  for (const auto& r : {route("webx", "webx", "c1"), route("Web", "web", "c2")}) attach(r);
  {
    // The sender is destroyed at the end of this block, and the records already sent must still be
    // forwarded.
    auto statuses = handler_->subagent_status_sender();
    const auto agent = runtime_handle_->thread_snapshot().agents.begin()->second;
    ASSERT_TRUE(statuses.send(agent).has_value());
    // The same record a second time: repeated statuses are passed on and not merged.
    ASSERT_TRUE(statuses.send(agent).has_value());
  }
  Seen seen = take_when([](const Seen& s) { return s.outputs.size() >= 4; });
  EXPECT_EQ(sorted(seen.statuses()),
            (std::vector<std::string>{"tui:chat-t=ready", "tui:chat-t=ready", "web:chat-w=ready",
                                      "web:chat-w=ready"}));
  // Counts outputs of every kind, so anything sent to the two extra routes or to the hidden one
  // would show here.
  EXPECT_EQ(seen.outputs.size(), 4u);
}

// The subagent's own connection: its output goes to every visible route of the thread.
class SubagentClientTest : public BridgeHandlerTest {
 protected:
  void SetUp() override {
    BridgeHandlerTest::SetUp();
    // The agents have to exist before the snapshot is read, since the client is built around the
    // record of ta_1.
    add_subagents();
    agent_ = runtime_handle_->thread_snapshot().agents.at(workspace::ThreadAgentId("ta_1"));
    client_ = std::make_shared<SubagentClientHandler>(
        host_, manager_, runtime_handle_->status().thread_id, agent_, slot_,
        subagents::new_tracker(runtime_.executor(), agent_));
  }
  void TearDown() override {
    client_.reset();
    BridgeHandlerTest::TearDown();
  }
  // "<kind>:<chat>=<text>" of each SubagentAcpNotification, sorted.
  std::vector<std::string> shown() {
    std::vector<std::string> all;
    // Empties the queue on every call, so each check sees the outputs since the previous one.
    // Outputs of other kinds are ignored.
    for (const auto& out : take().outputs)
      if (const auto* n = std::get_if<ChannelOutput::SubagentAcpNotification>(&out.kind)) {
        EXPECT_EQ(n->agent, agent_);
        all.push_back(route_name(n->route) + "=" + text_of(n->notification, "<none>"));
      }
    return sorted(std::move(all));
  }
  void notify_client(const Json& n) { ASSERT_TRUE(run(client_->session_notification(n))); }

  wt::ThreadAgent agent_;
  // Empty until a test registers a turn in it, and separate from the slot of the host's own turn.
  std::shared_ptr<wt::runtime::ActiveTurnSlot> slot_ = wt::runtime::ActiveTurnSlot::create();
  std::shared_ptr<SubagentClientHandler> client_;
};

TEST_F(SubagentClientTest, UpdatesReachEveryVisibleRouteWithoutTheReport) {
  const Json tool = parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call",)"
                          R"("content":{"type":"text","text":"<qb-agent-protocol>"}}})");
  const struct {
    Json notification;
    std::vector<std::string> shown;
  } cases[] = {
      {chunk("<qb-agent-protocol>{\"kind\":\"report\"}</qb-agent-protocol>"), {}},
      {chunk("done <qb-agent-protocol>"), {"tui:chat-t=done ", "web:chat-w=done "}},
      {chunk("{}</qb-agent-protocol>"), {}},
      {message_chunk_value("s", "replayed user text", ChunkRole::User), {}},
      {tool, {"tui:chat-t=<qb-agent-protocol>", "web:chat-w=<qb-agent-protocol>"}},
  };
  // The cases run on one client and depend on their order: the second opens a block that the third
  // closes. User text is not shown, and the tool call keeps its tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_compact(c.notification));
    notify_client(c.notification);
    EXPECT_EQ(shown(), c.shown);
  }
}

TEST_F(SubagentClientTest, TurnEndShowsHeldTextAndKeepsTheOutcomeOnlyWhenCompleted) {
  // Nothing fed: nothing shown.
  ASSERT_TRUE(run(client_->prompt_finished(true)));
  EXPECT_TRUE(shown().empty());

  // "<qb" could be the start of the opening tag, so it is held back until the end of the turn
  // shows that it was plain text.
  notify_client(chunk("almost <qb"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"tui:chat-t=almost ", "web:chat-w=almost "}));
  ASSERT_TRUE(run(client_->prompt_finished(true)));
  EXPECT_EQ(shown(), (std::vector<std::string>{"tui:chat-t=<qb", "web:chat-w=<qb"}));

  const std::string report =
      R"(<qb-agent-protocol>{"protocol":"qb-agent-protocol","kind":"report","turn_id":"mat_1",)"
      R"("from_agent_id":"ta_1","status":"completed","summary":"ok"}</qb-agent-protocol>)";
  // The incomplete turn comes first, so a report wrongly kept from it would be found at once; the
  // second round shows that the same report counts when the turn completes.
  for (bool completed : {false, true}) {
    notify_client(chunk(report));
    ASSERT_TRUE(run(client_->prompt_finished(completed)));
    auto read = run(subagents::read_subagent_report(*client_->tracker()));
    EXPECT_EQ(read.has_value(), completed);
  }
  // Covers both rounds: the report is for the tracker and does not appear on a route, whether or
  // not the turn completed.
  EXPECT_TRUE(shown().empty());
}

TEST_F(SubagentClientTest, PermissionRequestNamesTheSubagent) {
  // Asked on the route of the subagent's own prompt, not the host's; cancelled at once.
  auto host_turn = begin_turn(web_, "m-4");
  // Two turns run at the same time, one in each slot, so a request that used the wrong slot would
  // show up on web_ with "m-4".
  auto turn = slot_->register_turn(origin_, "m-5");
  // Cancelled after registering: the target is still known, and the request returns without
  // waiting for an answer.
  slot_->cancel();
  auto answered = run(client_->request_permission(
      parse(R"({"sessionId":"s","options":[{"optionId":"a"}],"_meta":{"x":1}})")));
  EXPECT_EQ(answered.value(), permission::cancelled_response());
  Seen seen = take();
  ASSERT_EQ(seen.outputs.size(), 1u);
  const auto& shown_request = std::get<ChannelOutput::PermissionRequest>(seen.outputs[0].kind);
  EXPECT_EQ(shown_request.target, (RouteTarget{origin_, "m-5"}));
  // The caller's own "_meta" entry stays in place, and the subagent's identity is added next to
  // it.
  EXPECT_EQ(json::to_compact(shown_request.request["_meta"]),
            R"({"x":1,"quillbay":{"origin":"subagent","agent":{"id":"ta_1","name":"ta_1",)"
            R"("turn_id":"mat_1"}}})");
}

}  // namespace
}  // namespace qb::channels
