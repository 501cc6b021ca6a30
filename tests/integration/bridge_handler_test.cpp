// The bridge handler of a thread's host agent against the scripted SDK-based agent, as host and
// as subagent: streamed text with protocol blocks split across chunks, permission round trips
// through the plugin host, and an assignment that starts a subagent in its git worktree, whose
// status, output and replayed session reach the browser routes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/channels/bridge_handler.h"
#include "core/channels/prompt/handler_replay.h"
#include "core/json/parse.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/subagents/worktrees.h"
#include "core/workspace/threads/runtime/acp_host.h"

namespace qb::channels {
namespace {

namespace stdfs = std::filesystem;
namespace wt = workspace::threads;
using json::Json;
using qb::testing::FakeAgentTest;
using std::chrono::seconds;

// The kind doubles as the instance, so it is copied before `kind` is moved into the key. Both
// optional fields at the end stay empty.
RouteKey route(std::string kind, std::string chat) {
  std::string instance = kind;
  return RouteKey{std::move(kind), std::move(instance), std::move(chat), std::nullopt,
                  std::nullopt};
}

// The text of a notification's content, or `none`.
std::string text_of(const Json& notification, std::string none = "") {
  // A null pointer means the notification has no text. With the default `none` it then adds
  // nothing when callers join the texts of many notifications.
  const Json* text = content_text(notification);
  return text != nullptr ? text->get<std::string>() : none;
}

// Gives the map keys the tests look up, such as "web:chat-w". The instance is left out, which is
// enough here because the two routes differ in kind and chat.
std::string route_name(const RouteKey& r) {
  return r.channel_kind + ":" + r.chat_id;
}

// One host thread with two routes: web, from which the tests send their prompts, and tui, which is
// attached to the same thread and watches. Both channels feed one queue, so a test prompts through
// `handler_` and then reads from `outputs_rx_` what each route was sent.
class BridgeHandlerAgent : public FakeAgentTest<> {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    wt::runtime::AcpHostConfig config{
        supervisor_, qb::testing::fake_agent_resolve("codex"), {record_var()}};
    manager_ = workspace::manager::WorkspaceManager::create(
        runtime_.executor(),
        workspace::manager::ManagerOptions{wt::runtime::acp_host_factory(std::move(config))});
    // Both channels get the same sender, so a single receiver sees the outputs of both routes and
    // a test has to tell them apart by the route inside each output.
    register_internal_channel(host_, "web", outputs_tx_);
    register_internal_channel(host_, "tui", outputs_tx_);
    stdfs::create_directories(repo_);
    auto workspace = runtime_.block_on(manager_->register_workspace(repo_));
    workspace_ = workspace.value().workspace_id;
    thread_ =
        runtime_.block_on(manager_->create_route_thread(web_, workspace_, {"codex", {}})).value();
    auto attached =
        runtime_.block_on(manager_->attach_route(tui_, workspace_, thread_->status().thread_id));
    ASSERT_TRUE(attached.has_value());
    // Created after tui is attached, so the status handed over is the one taken with both routes
    // on the thread.
    handler_ = ChannelBridgeHandler::create(runtime_.executor(), manager_, host_, thread_,
                                            thread_->status());
    handler_->set_subagent_start(subagent_start());
  }
  // Also runs when SetUp stopped early, hence the check for a thread that was never created. The
  // thread is stopped through the runtime and released before the manager, and the base class
  // tears down last.
  void TearDown() override {
    handler_.reset();
    if (thread_) runtime_.block_on(thread_->stop());
    thread_.reset();
    manager_.reset();
    FakeAgentTest::TearDown();
  }

  // The fake agent started through env(1), so that it gets the test's variables beside the
  // subagent's own environment.
  wt::runtime::subagents::SubagentStartConfig subagent_start(std::vector<std::string> vars = {}) {
    auto resolve = qb::testing::fake_agent_resolve("codex");
    // Works on a copy of the agent definition, so the changes below do not touch the one the
    // resolver returned.
    auto def = std::make_shared<resources::AgentDef>(*resolve.agent_def("codex"));
    def->acp.program = "env";
    // env(1) takes leading NAME=VALUE words as variables and runs the first other word as the
    // command, so the variables must come before "node". With `vars` {"FAKE_ACP_REPLAY=1"} the
    // arguments are the record variable, FAKE_ACP_REPLAY=1, node and the script path.
    def->acp.args = {record_env()};
    def->acp.args.insert(def->acp.args.end(), vars.begin(), vars.end());
    def->acp.args.insert(def->acp.args.end(), {"node", qb::testing::fake_agent_script().string()});
    // The resolver hands out a raw pointer. The lambda holds the shared pointer, so the definition
    // lives as long as any copy of the resolver does. The requested name is ignored: every lookup
    // gives the fake agent.
    resolve.agent_def = [def](std::string_view) { return def.get(); };
    return {supervisor_, std::move(resolve), std::chrono::milliseconds(20)};
  }

  // Runs one host prompt from the web route to its end.
  void prompt(const std::string& text) {
    auto sending =
        thread_->send_prompt(web_, std::string("msg-1"), qb::testing::text_prompt(text), handler_);
    // Two layers of result: the outer one is empty when 30 seconds pass, the inner one holds the
    // prompt's own error. A failed ASSERT leaves only this helper, so the calling test carries on.
    auto done = runtime_.block_on(rt::with_timeout(seconds(30), std::move(sending)));
    ASSERT_TRUE(done.has_value()) << "the prompt did not end";
    ASSERT_TRUE(done->has_value()) << done->error().text;
  }
  // Every output that reached the browser and terminal routes so far.
  std::vector<ChannelOutput> take() {
    // Does not wait: it drains what is queued at this moment. Outputs taken here are gone from the
    // queue, so later calls see only newer ones.
    std::vector<ChannelOutput> got;
    while (auto out = outputs_rx_.try_recv()) got.push_back(std::move(*out));
    return got;
  }
  // Collects outputs until `ready` holds for all collected (within 30 seconds).
  std::vector<ChannelOutput> take_until(
      const std::function<bool(const std::vector<ChannelOutput>&)>& ready) {
    // Grows over all polls, so `ready` judges the whole collection and not just the latest batch.
    // On a timeout the test is marked failed, but what was collected is still returned and the
    // caller goes on.
    std::vector<ChannelOutput> got;
    EXPECT_TRUE(qb::testing::eventually(
        [&] {
          for (auto& out : take()) got.push_back(std::move(out));
          return ready(got);
        },
        seconds(30)));
    return got;
  }
  // The agent message text each route got, in arrival order, from thread replies.
  static std::map<std::string, std::string> reply_texts(const std::vector<ChannelOutput>& outs) {
    // Counts only thread replies, so a subagent's text does not mix with the host's. A route that
    // got none has no entry: `[]` on the result then gives an empty string, while `at` throws.
    std::map<std::string, std::string> texts;
    for (const auto& out : outs)
      if (const auto* reply = std::get_if<ChannelOutput::ThreadReply>(&out.kind))
        texts[route_name(reply->target.route)] += text_of(
            std::get<AcpSessionNotificationPayload>(reply->reply.payload.value).notification);
    return texts;
  }
  static bool any_mentions(const std::vector<ChannelOutput>& outs, std::string_view text) {
    for (const auto& out : outs) {
      // Stays empty for other kinds of output, which therefore cannot match. The search covers the
      // whole JSON of one output, not just its text, but does not find a word split across two
      // outputs; the tests compare the joined text for that.
      std::string dumped;
      if (const auto* reply = std::get_if<ChannelOutput::ThreadReply>(&out.kind))
        dumped = json::to_compact(reply->reply.serialize());
      if (const auto* n = std::get_if<ChannelOutput::SubagentAcpNotification>(&out.kind))
        dumped = json::to_compact(n->notification);
      if (dumped.find(text) != std::string::npos) return true;
    }
    return false;
  }

  const stdfs::path repo_ = tmp_ / "repo";
  const RouteKey web_ = route("web", "chat-w");
  const RouteKey tui_ = route("tui", "chat-t");
  std::shared_ptr<workspace::manager::WorkspaceManager> manager_;
  PluginHost host_ = PluginHost::start(runtime_.executor());
  std::pair<rt::UnboundedSender<ChannelOutput>, rt::Receiver<ChannelOutput>> outputs_ =
      rt::unbounded_channel<ChannelOutput>();
  // Names for the two halves of the pair. Members are initialised in the order they are declared,
  // so these references must stay below `outputs_`.
  rt::UnboundedSender<ChannelOutput>& outputs_tx_ = outputs_.first;
  rt::Receiver<ChannelOutput>& outputs_rx_ = outputs_.second;
  workspace::WorkspaceId workspace_;
  wt::runtime::ThreadRuntimeHandle thread_;
  std::shared_ptr<ChannelBridgeHandler> handler_;
};

TEST_F(BridgeHandlerAgent, SplitProtocolBlocksNeverReachEitherRoute) {
  // The array lists the chunks the agent streams. The opening tag is cut in three, the JSON body
  // in two and the closing tag in two, so no single chunk holds a whole tag. Only "Plan: " is to
  // be seen from this turn.
  prompt(R"(!say ["Plan: <qb", "-agent-", "protocol>{\"protocol\":\"qb-agent-protocol\",", )"
         R"("\"kind\":\"report\"}</qb-agent-prot", "ocol>\n"])");
  prompt(R"(!say ["Tail <qb-agent"])");
  const auto outs = take_until([](const std::vector<ChannelOutput>& got) {
    // 20 is the length of the full expected text: "Plan: " has 6 characters and "Tail <qb-agent"
    // has 14.
    return reply_texts(got)["tui:chat-t"].size() >= 20;
  });
  const auto texts = reply_texts(outs);
  // The held-back start of a tag that never came is shown when the turn ends.
  EXPECT_EQ(texts.at("web:chat-w"), "Plan: Tail <qb-agent");
  EXPECT_EQ(texts.at("tui:chat-t"), "Plan: Tail <qb-agent");
  EXPECT_FALSE(any_mentions(outs, "qb-agent-protocol"));
  EXPECT_FALSE(any_mentions(outs, "report"));
  // Only the origin route carries the reply reference.
  for (const auto& out : outs) {
    if (const auto* reply = std::get_if<ChannelOutput::ThreadReply>(&out.kind)) {
      EXPECT_EQ(reply->target.reply_to.has_value(), reply->target.route == web_);
    }
  }
}

TEST_F(BridgeHandlerAgent, PermissionRoundTrips) {
  // Answered on the origin's channel.
  auto asking = runtime_.spawn(
      thread_->send_prompt(web_, std::nullopt, qb::testing::text_prompt("!ask"), handler_));
  // The prompt above is spawned instead of going through prompt(), because its turn stays open
  // until this test answers the request, and prompt() would block before the answer could be
  // given.
  auto shown = take_until([](const std::vector<ChannelOutput>& got) {
    return std::any_of(got.begin(), got.end(), [](const ChannelOutput& o) {
      return std::holds_alternative<ChannelOutput::PermissionRequest>(o.kind);
    });
  });
  // Points into `shown`, which must stay alive and unchanged while the request is used below.
  const ChannelOutput::PermissionRequest* request = nullptr;
  for (const auto& out : shown)
    if (const auto* r = std::get_if<ChannelOutput::PermissionRequest>(&out.kind)) request = r;
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->target.route, web_);
  EXPECT_EQ(request->request["options"].size(), 2u);
  // Another channel cannot answer it.
  auto foreign = runtime_.block_on(host_.resolve_permission(
      request->request_id, "tui", json::parse(R"({"outcome":{"outcome":"cancelled"}})").value()));
  // The id is right, but the channel is not the one that was asked. The refusal must leave the
  // request open, since the answer from web below still has to succeed.
  EXPECT_FALSE(foreign.has_value());
  auto answered = runtime_.block_on(host_.resolve_permission(
      request->request_id, "web",
      json::parse(R"({"outcome":{"outcome":"selected","optionId":"deny"}})").value()));
  EXPECT_TRUE(answered.has_value());
  ASSERT_TRUE(runtime_.block_on(rt::with_timeout(seconds(30), asking.join())).has_value());
  auto after = take_until([](const std::vector<ChannelOutput>& got) {
    return reply_texts(got)["tui:chat-t"] == "permission deny";
  });
  EXPECT_EQ(reply_texts(after)["web:chat-w"], "permission deny");

  // Cancelled with the turn: the agent gets "cancelled" and the request is withdrawn.
  auto cancelling = runtime_.spawn(
      thread_->send_prompt(web_, std::nullopt, qb::testing::text_prompt("!ask"), handler_));
  auto again = take_until([](const std::vector<ChannelOutput>& got) {
    return std::any_of(got.begin(), got.end(), [](const ChannelOutput& o) {
      return std::holds_alternative<ChannelOutput::PermissionRequest>(o.kind);
    });
  });
  // A copy of the id, needed after the turn is over. The first request was already taken from the
  // queue, so the one found here belongs to the second turn.
  std::string id;
  for (const auto& out : again)
    if (const auto* r = std::get_if<ChannelOutput::PermissionRequest>(&out.kind))
      id = r->request_id;
  thread_->cancel_turn();
  ASSERT_TRUE(runtime_.block_on(rt::with_timeout(seconds(30), cancelling.join())).has_value());
  // Sent only after the cancelled turn has been joined, so the answer arrives when the request
  // should already be withdrawn and has to be refused, even though channel and option are valid.
  auto late = runtime_.block_on(host_.resolve_permission(
      id, "web", json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})").value()));
  EXPECT_FALSE(late.has_value());
  // Polled, because the agent is a separate process and may record the cancel message after the
  // turn has ended on this side.
  EXPECT_TRUE(qb::testing::eventually([&] {
    for (const auto& n : received("session/cancel"))
      if (n.is_object()) return true;
    return false;
  }));

  // A request without options is refused with invalid params.
  prompt("!ask-empty");
  // Nobody has to answer this time, so prompt() can wait for the end of the turn. The test
  // searches for the error instead of comparing the full text, as replies left from the cancelled
  // turn may be in the same batch.
  auto empty = take_until([](const std::vector<ChannelOutput>& got) {
    return reply_texts(got)["tui:chat-t"].find("permission error") != std::string::npos;
  });
  EXPECT_EQ(reply_texts(empty)["web:chat-w"].substr(
                reply_texts(empty)["web:chat-w"].find("permission error")),
            "permission error -32602");
}

TEST_F(BridgeHandlerAgent, AnAssignmentStartsTheSubagentInItsWorktreeAndItsStatusReachesWeb) {
  // A multi-agent turn with one subagent in a worktree of the workspace's repository.
  workspace::subagents::InitializeSubagentsArgs args{
      thread_->status().thread_id.as_str(),
      repo_.string(),
      "parallel",
      {{"Fixer", "codex", std::nullopt, std::nullopt}},
      std::nullopt};
  auto prepared = runtime_.block_on(
      workspace::subagents::prepare_worktrees(repo_, args, wt::MultiAgentTurnMode::Parallel));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().chained();
  // These names refer into `prepared`, while `fixer` is a copy. Its generated id and the turn's id
  // go into the assignment below, so the worktrees have to be prepared before the prompt is built.
  const auto& [turn, agents] = *prepared;
  const wt::ThreadAgent fixer = agents.at(0);
  auto event =
      wt::ThreadEvent::multi_agent_turn_initialized(thread_->status().thread_id, turn, agents);
  // The event goes to the thread's store and is then emitted on the running thread. Both must be
  // done before the host's prompt, whose assignment names this turn and agent.
  ASSERT_TRUE(runtime_.block_on(wt::runtime::append_thread_event(thread_->store(), event)));
  ASSERT_TRUE(runtime_.block_on(thread_->emit_thread_event(event)));

  const std::string block = Json{
      {"protocol", "qb-agent-protocol"},
      {"kind", "assignment"},
      {"turn_id", turn.id},
      {"to_agent_id", fixer.id.as_str()},
      {"task",
       "fix the parser"}}.dump();
  // The opening tag is split between the second and third chunk. Dumping the array escapes the
  // quotes of the JSON block once more, so it travels as plain text inside a string.
  const Json chunks =
      Json::array({"Handing over.", "<qb-agent-prot", "ocol>" + block, "</qb-agent-protocol>"});
  prompt("!say " + chunks.dump());

  // The end of the host's prompt does not mean the subagent is done, so this waits for its final
  // status: one Completed output for each of the two routes.
  auto outs = take_until([](const std::vector<ChannelOutput>& got) {
    return std::count_if(got.begin(), got.end(), [](const ChannelOutput& o) {
             const auto* s = std::get_if<ChannelOutput::SubagentStatus>(&o.kind);
             return s != nullptr && s->agent.status == wt::ThreadAgentStatus::Completed;
           }) == 2;
  });
  std::map<std::string, std::vector<std::string>> statuses;
  std::map<std::string, std::string> subagent_text;
  for (const auto& out : outs) {
    if (const auto* s = std::get_if<ChannelOutput::SubagentStatus>(&out.kind))
      statuses[route_name(s->route)].push_back(s->agent.to_value()["status"].get<std::string>());
    if (const auto* n = std::get_if<ChannelOutput::SubagentAcpNotification>(&out.kind))
      subagent_text[route_name(n->route)] += text_of(n->notification);
  }
  // The map values join all subagent texts of a route without a separator, which is why the
  // assignment runs straight into "working on" in the expected string.
  for (const char* r : {"web:chat-w", "tui:chat-t"}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(statuses[r].front(), "running");
    EXPECT_EQ(statuses[r].back(), "completed");
    // The assignment as its first message, then its own visible text without the report.
    EXPECT_EQ(subagent_text[r], "Host assignment:\n\nfix the parserworking on fix the parser ");
  }
  EXPECT_EQ(reply_texts(outs)["web:chat-w"], "Handing over.");
  EXPECT_FALSE(any_mentions(outs, "qb-agent-protocol"));

  // The subagent ran in its worktree; its report is kept with its final status.
  const auto sessions = received("session/new");
  ASSERT_FALSE(sessions.empty());
  // The last recorded session is the subagent's, because the host agent opened its own before it
  // could hand over the assignment.
  EXPECT_EQ(sessions.back().at("cwd"), fixer.worktree);
  const auto done = thread_->thread_snapshot().agents.at(fixer.id);
  EXPECT_EQ(done.status, wt::ThreadAgentStatus::Completed);
  // The report was kept out of the visible text above; here it must be found on the agent in the
  // thread's snapshot.
  ASSERT_TRUE(done.report.has_value());
  EXPECT_EQ(done.report->at("summary"), "did fix the parser");
  ASSERT_TRUE(done.session_id.has_value());

  // Its session replays to a browser route; the replayed agent is stopped afterwards.
  (void)take();
  // The queue was emptied just before, so what is read below comes from the replay. The extra
  // variable reaches only the agent started for it.
  auto replaying = prompt::handler::replay_subagent_sessions(
      manager_, thread_, host_, web_, thread_->status(), subagent_start({"FAKE_ACP_REPLAY=1"}));
  runtime_.block_on(std::move(replaying));
  const auto loads = received("session/load");
  // Exactly one load, with the id saved from the finished run, shows that the old session was
  // reopened.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].at("sessionId"), *done.session_id);
  std::string replayed;
  // A plain take() is enough, since the replay has run to its end and its outputs are expected in
  // the queue.
  for (const auto& out : take())
    if (const auto* n = std::get_if<ChannelOutput::SubagentAcpNotification>(&out.kind))
      if (n->route == web_) replayed += text_of(n->notification);
  EXPECT_EQ(replayed, "history 1history 2");

  // The host agent is still running at this point and has to be stopped before the check for
  // remaining processes. TearDown stops the thread a second time.
  runtime_.block_on(thread_->stop());
  EXPECT_TRUE(no_process_left());
}

}  // namespace
}  // namespace qb::channels
