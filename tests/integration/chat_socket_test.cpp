// Test label: concurrent

// The chat socket end to end, over in-memory websockets, with the real channel services (plugin
// host, prompt ingress, web channel manager and its transport loop) and a workspace manager whose
// threads run the SDK-based fake agent: the config frame, a streamed reply, cancelling,
// permission answers, resuming a session with its history, and what a closing connection
// releases.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/monitor/start_ingress.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_websocket/chat_release.h"
#include "core/channels/transport_websocket/web_runtime.h"
#include "core/previews/store.h"
#include "core/rt/broadcast.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/acp_host.h"
#include "core/workspace/threads/store.h"
#include "server/preview/chat.h"
#include "server/preview/site.h"
#include "server/web_server/memory_socket.h"
#include "server/ws/chat.h"

namespace qb::testing {
namespace {

using json::Json;
using std::chrono::seconds;
using workspace::threads::attachment::RouteKey;
namespace web_server = server::web_server;
namespace websocket = channels::transport_websocket;

web_server::WsAnswer chat_upgrade(rt::Runtime& runtime, const web_server::WebServerState& state,
                                  std::string query) {
  web_server::Request request;
  request.path = "/ws/chat";
  request.query = std::move(query);
  return runtime.block_on(server::ws::chat::ws_upgrade(state, request));
}

// One client of the chat socket: the session runs in a task of its own; frames are read with a
// deadline and kept.
class ChatClient {
 public:
  ChatClient(rt::Runtime& runtime, const web_server::WebServerState& state, std::string query)
      : ChatClient(runtime, chat_upgrade(runtime, state, std::move(query))) {}

  // A client of the session a route's upgrade answer holds.
  ChatClient(rt::Runtime& runtime, web_server::WsAnswer answer) : runtime_(runtime) {
    auto [server_side, client_side] = web_server::memory_socket_pair();
    socket_ = client_side;
    auto* session = std::get_if<web_server::WsSession>(&answer);
    if (session == nullptr) throw std::runtime_error("the upgrade was refused");
    task_.emplace(runtime.spawn(session->run(server_side)));
  }
  ~ChatClient() { close(); }

  void send(std::string_view text) {
    ASSERT_TRUE(runtime_.block_on(socket_->send(web_server::WsMessage{false, std::string(text)})));
  }
  void send_json(const Json& frame) { send(json::to_compact(frame)); }

  // The next frame; a test failure (and null) when none comes in time.
  Json next(seconds limit = seconds(30)) {
    auto got = runtime_.block_on(rt::with_timeout(limit, socket_->receive()));
    if (!got || !*got) {
      std::string seen;
      for (const Json& frame : seen_) seen += "\n  " + json::to_compact(frame);
      ADD_FAILURE() << "no frame came; the frames so far:" << seen;
      return nullptr;
    }
    Json frame = Json::parse((*got)->data);
    seen_.push_back(frame);
    return frame;
  }
  // Frames until one that `match`es, which is returned (null when none came in time).
  Json until(const std::function<bool(const Json&)>& match) {
    for (;;) {
      Json frame = next();
      if (frame.is_null() || match(frame)) return frame;
    }
  }
  Json until_kind(const std::string& kind) {
    return until([&](const Json& f) { return f["kind"] == kind; });
  }
  // The next agent text chunk equal to `text`.
  Json until_text(const std::string& text) {
    return until([&](const Json& f) {
      return f["kind"] == "acp_notification" && f["payload"]["update"]["content"]["text"] == text;
    });
  }
  Json until_turn_end() {
    return until([](const Json& f) { return f["kind"] == "turn_status" && f["active"] == false; });
  }
  // Closes the client side and waits until the session has released what it held.
  void close() {
    if (!task_) return;
    runtime_.block_on(socket_->close());
    auto joined = runtime_.block_on(rt::with_timeout(seconds(30), task_->join()));
    EXPECT_TRUE(joined.has_value()) << "the session did not end";
    task_.reset();
  }
  const std::vector<Json>& seen() const { return seen_; }

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<web_server::WebSocket> socket_;
  std::optional<rt::JoinHandle<void>> task_;
  std::vector<Json> seen_;
};

class ChatSocket : public FakeAgentTest<> {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    write_file(tmp_ / "data" / "settings.json",
               R"({"enabled_agents": ["codex", "gemini"], "default_agent": "codex"})");
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(no_process_left());
    FakeAgentTest::TearDown();
  }

  // The services' stop, as the daemon's: what a restart begins with.
  void stop() {
    if (startup_) runtime_.block_on(channels::monitor::stop_channels(*startup_));
    if (manager_) {
      auto runtimes = runtime_.block_on(manager_->runtime_registry().runtimes());
      for (const auto& r : runtimes.value()) runtime_.block_on(r->stop());
    }
    if (transport_) transport_->abort();
    if (releases_) releases_->abort();
    if (ingress_loop_) ingress_loop_->abort();
    state_ = {};
    startup_.reset();
    manager_.reset();
  }

  void start(agents::runtime::EnvList env = {}) {
    workspace::threads::runtime::AcpHostConfig config;
    config.supervisor = supervisor_;
    config.resolve = fake_agent_resolve("codex");
    config.extra_env = {record_var()};
    for (auto& e : env) config.extra_env.push_back(std::move(e));
    manager_ = workspace::manager::WorkspaceManager::create(
        runtime_.executor(),
        workspace::manager::ManagerOptions{workspace::threads::runtime::acp_host_factory(config)});
    startup_.emplace(channels::monitor::start_ingress(runtime_.executor(), manager_));
    ingress_loop_.emplace(runtime_.spawn(channels::monitor::run_ingress_loop(
        std::move(startup_->ingress_events), startup_->ingress)));
    websocket::WebChannels web =
        websocket::start_web_channels(runtime_.executor(), startup_->plugin_host);
    transport_.emplace(
        runtime_.spawn(websocket::run_transport(std::move(web.outputs), web.manager)));
    releases_.emplace(runtime_.spawn(websocket::run_releases(
        std::move(web.releases),
        websocket::ChatServices{startup_->plugin_host, manager_, startup_->ingress, web.manager})));
    state_.port = 12358;
    state_.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
        startup_->plugin_host, manager_, startup_->ingress, startup_->monitor});
    state_.web_channels = std::make_shared<websocket::WebChannelManager>(web.manager);
  }

  std::unique_ptr<ChatClient> connect(const std::string& query) {
    return std::make_unique<ChatClient>(runtime_, state_, query);
  }

  Json message(const std::string& text) { return {{"type", "message"}, {"text", text}}; }

  // The texts of every prompt the agent received, in order.
  std::vector<std::string> prompts() {
    std::vector<std::string> texts;
    for (const Json& p : received("session/prompt")) texts.push_back(p["prompt"][0]["text"]);
    return texts;
  }

  std::shared_ptr<workspace::manager::WorkspaceManager> manager_;
  std::optional<channels::monitor::ChannelStartup> startup_;
  std::optional<rt::JoinHandle<void>> ingress_loop_;
  std::optional<rt::JoinHandle<void>> transport_;
  std::optional<rt::JoinHandle<void>> releases_;
  web_server::WebServerState state_;
};

TEST_F(ChatSocket, ConfigFirstThenTheRepliesReachEveryConnectionOfTheRoute) {
  start();
  auto first = connect("channel=web&chat_id=c1");
  Json config = first->next();
  EXPECT_EQ(config["kind"], "config");
  EXPECT_EQ(config["channel_id"], "web:c1");
  EXPECT_EQ(config["default_agent"], "codex");
  // The enabled agents in their order; the built-in agent is always enabled.
  ASSERT_EQ(config["agents"].size(), 3u) << config;
  EXPECT_EQ(config["agents"][0], Json::parse(R"({"id":"codex","name":"Codex CLI",
      "description":"OpenAI Codex CLI","requires_profile":false})"));
  EXPECT_EQ(config["agents"][1]["id"], "gemini");
  EXPECT_EQ(config["agents"][2]["id"], "qb-agent");
  auto second = connect("chat_id=c1");
  EXPECT_EQ(second->next()["kind"], "config");
  auto other = connect("channel=tui");
  const std::string other_id = other->next()["channel_id"];
  EXPECT_TRUE(other_id.starts_with("tui:") && other_id.size() == 40) << other_id;

  first->send_json(message("  hi  "));
  for (ChatClient* client : {first.get(), second.get()}) {
    EXPECT_FALSE(client->until_kind("session_ready").is_null());
    EXPECT_FALSE(client->until_text("hello").is_null());
    EXPECT_FALSE(client->until_text(" world").is_null());
    EXPECT_FALSE(client->until_turn_end().is_null());
  }
  EXPECT_EQ(prompts(), std::vector<std::string>{"hi"});

  // A set_config_option changes nothing and is answered once, on the route.
  second->send(R"({"type":"set_config_option","configId":"model","value":"big"})");
  for (ChatClient* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->until_kind("system_text")["text"],
              "Session config `model` is no longer a route-level setting; requested value `big` "
              "was ignored.");
  }
  first->send(R"({"type":"set_mode","modeId":"Plan"})");
  EXPECT_EQ(
      first->until_kind("system_text")["text"],
      "❌ Unknown mode `Plan`. Valid: default, plan, acceptEdits, bypassPermissions, dontAsk.");
}

TEST_F(ChatSocket, CancelEndsTheRunningTurn) {
  start();
  auto client = connect("chat_id=c2");
  client->next();
  client->send_json(message("!wait-cancel"));
  ASSERT_FALSE(client->until_text("hello").is_null());
  client->send(R"({"type":"cancel"})");
  ASSERT_FALSE(client->until_turn_end().is_null());
  EXPECT_TRUE(eventually([&] { return received("session/cancel").size() == 1; }));
  // The route takes the next message as usual.
  client->send_json(message("again"));
  EXPECT_FALSE(client->until_text(" world").is_null());
}

TEST_F(ChatSocket, APermissionIsAnsweredExactlyOnce) {
  start();
  auto client = connect("chat_id=c3");
  client->next();
  client->send_json(message("!ask"));
  Json request = client->until_kind("permission_request");
  ASSERT_FALSE(request.is_null());
  const std::string id = request["request_id"];
  EXPECT_EQ(request["request"]["toolCall"]["title"], "Write file");

  // A connection that joins the route meanwhile is shown the open request right after its
  // config.
  auto late = connect("chat_id=c3");
  EXPECT_EQ(late->next()["kind"], "config");
  Json shown = late->until_kind("permission_request");
  EXPECT_EQ(shown["request_id"], id);

  const Json answer = {{"type", "permission_response"}, {"requestId", id}, {"optionId", "allow"}};
  late->send_json(answer);
  EXPECT_FALSE(client->until_text("permission allow").is_null());
  client->send_json(answer);
  EXPECT_EQ(client->until_kind("error")["error"],
            "Permission response for request `" + id +
                "` was ignored: permission request is not pending for this route");
  auto answers = received("permission/answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["outcome"]["optionId"], "allow");
  // The error went to the connection that sent the second answer only.
  for (const Json& frame : late->seen()) EXPECT_NE(frame["kind"], "error");
}

TEST_F(ChatSocket, ResumingASessionReplaysItsHistory) {
  start({{"FAKE_ACP_REPLAY", "1"}});
  // A thread of another chat that ran the agent's session "earlier-1" in a folder of its own.
  const auto folder = tmp_.dir("work");
  auto workspace = runtime_.block_on(manager_->register_workspace(folder)).value();
  const auto thread_id = workspace::WorkspaceThreadId::create();
  for (const auto& event :
       {workspace::threads::ThreadEvent::created(thread_id, workspace.workspace_id, {}, {},
                                                 workspace::threads::HostBinding{"codex", {}}),
        workspace::threads::ThreadEvent::agent_session_observed(thread_id, "codex", std::nullopt,
                                                                "earlier-1")}) {
    ASSERT_TRUE(runtime_.block_on(
        workspace::threads::store::append_event(manager_->thread_store(), event)));
  }

  auto client = connect("chat_id=c4");
  client->next();
  client->send_json({{"type", "resume_session"},
                     {"sessionId", "earlier-1"},
                     {"agent", "codex"},
                     {"sessionWorkspace", folder.string()},
                     {"replay", true}});
  EXPECT_EQ(client->until_kind("replay_start")["session_id"], "earlier-1");
  EXPECT_FALSE(client->until_text("history 1").is_null());
  EXPECT_FALSE(client->until_text("history 2").is_null());
  EXPECT_EQ(client->until_kind("replay_done")["session_id"], "earlier-1");
  auto loads = received("session/load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back()["sessionId"], "earlier-1");

  // The route now runs that session: the next message goes into it.
  client->send_json(message("go on"));
  EXPECT_FALSE(client->until_text(" world").is_null());
  auto sent = received("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sessionId"], "earlier-1");

  // Another connection that resumes the same session joins this route; without a replay it is
  // told the session only.
  auto other = connect("chat_id=c4b");
  other->next();
  other->send(R"({"type":"resume_session","sessionId":"earlier-1","replay":false})");
  EXPECT_EQ(other->until_kind("session_ready")["session_id"], "earlier-1");
  client->send_json(message("both"));
  EXPECT_FALSE(other->until_text(" world").is_null());
}

TEST_F(ChatSocket, AttachmentsReachTheAgentAsResourceLinks) {
  start();
  write_file(tmp_ / "data" / ".cache" / "photo.png", "png");
  auto client = connect("chat_id=c8");
  client->next();
  client->send(R"({"type":"message","text":"look","attachments":[
      {"fileKey":"photo.png","mimeType":"image/png","size":3},
      {"url":"https://example.com/a/b.txt"},
      {"fileKey":"../secret"}]})");
  client->until_turn_end();
  auto sent = received("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  const Json& prompt = sent[0]["prompt"];
  ASSERT_EQ(prompt.size(), 3u) << prompt;
  EXPECT_EQ(prompt[0]["type"], "text");
  EXPECT_EQ(prompt[0]["text"], "look");
  EXPECT_EQ(prompt[1]["type"], "resource_link");
  EXPECT_EQ(prompt[1]["name"], "photo.png");
  EXPECT_EQ(prompt[1]["uri"], "file://" + (tmp_ / "data" / ".cache" / "photo.png").string());
  EXPECT_EQ(prompt[1]["mimeType"], "image/png");
  EXPECT_EQ(prompt[1]["size"], 3);
  EXPECT_EQ(prompt[2]["uri"], "https://example.com/a/b.txt");
  EXPECT_EQ(prompt[2]["name"], "b.txt");
  EXPECT_EQ(prompt[2]["mimeType"], "application/octet-stream");
}

TEST_F(ChatSocket, ANewSessionGetsANewThreadBesideTheOldOne) {
  start();
  const RouteKey route{"web", "web", "c7", std::nullopt, std::nullopt};
  auto client = connect("chat_id=c7");
  client->next();
  client->send_json(message("hi"));
  client->until_kind("session_ready");
  client->until_turn_end();
  const auto old_thread = runtime_.block_on(manager_->find_route_attachment(route)).value();
  ASSERT_TRUE(old_thread);

  client->send_json({{"type", "message"}, {"text", "fresh"}, {"sessionAction", "new"}});
  const std::string second_session = client->until_kind("session_ready")["session_id"];
  client->until_turn_end();
  // A fresh session of a new agent process (the fake agent numbers its sessions per process).
  EXPECT_EQ(received("session/new").size(), 2u);
  const auto new_thread = runtime_.block_on(manager_->find_route_attachment(route)).value();
  ASSERT_TRUE(new_thread);
  EXPECT_NE(new_thread->thread_id, old_thread->thread_id);
  EXPECT_EQ(new_thread->workspace_id, old_thread->workspace_id);
  auto sent = received("session/prompt");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["sessionId"], second_session);
  EXPECT_EQ(sent[1]["prompt"][0]["text"], "fresh");
}

TEST_F(ChatSocket, ClosingReleasesTheRoute) {
  start();
  const RouteKey fresh{"web", "web", "c5", std::nullopt, std::nullopt};
  const RouteKey used{"web", "web", "c6", std::nullopt, std::nullopt};
  // A chat whose thread never got a session is detached when its connection goes.
  ASSERT_TRUE(runtime_.block_on(manager_->open_route(fresh)));
  auto idle = connect("chat_id=c5");
  idle->next();
  idle->close();
  EXPECT_FALSE(runtime_.block_on(manager_->find_route_attachment(fresh)).value());

  // A chat with a session stays attached, its agent is stopped with its last connection, and a
  // connection that comes back finds the thread again.
  auto talk = connect("chat_id=c6");
  talk->next();
  talk->send_json(message("hi"));
  const std::string session = talk->until_kind("session_ready")["session_id"];
  talk->until_turn_end();
  talk->close();
  auto attachment = runtime_.block_on(manager_->find_route_attachment(used)).value();
  ASSERT_TRUE(attachment);
  EXPECT_TRUE(eventually([&] { return no_process_with_env(record_env()); }));
  auto back = connect("chat_id=c6");
  back->next();
  back->send_json(message("again"));
  EXPECT_FALSE(back->until_text(" world").is_null());
  auto again = runtime_.block_on(manager_->find_route_attachment(used)).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->thread_id, attachment->thread_id);
  EXPECT_EQ(received("session/prompt").back()["sessionId"], session);
}

// A chat reopened after a restart: the client resumes the chat's session with its history, goes
// and comes back. The conversation goes on in the same thread and session, with one agent.
TEST_F(ChatSocket, AChatReopenedAfterARestartGoesOnInItsThreadWithOneAgent) {
  start({{"FAKE_ACP_REPLAY", "1"}});
  const RouteKey route{"web", "web", "r1", std::nullopt, std::nullopt};
  auto first = connect("chat_id=r1");
  first->next();
  first->send_json(message("first words"));
  const std::string session = first->until_kind("session_ready")["session_id"];
  first->until_turn_end();
  first->close();
  const auto thread = runtime_.block_on(manager_->find_route_attachment(route)).value();
  ASSERT_TRUE(thread);

  stop();
  ASSERT_TRUE(no_process_with_env(record_env()));
  start({{"FAKE_ACP_REPLAY", "1"}});
  auto reopened = connect("chat_id=r1");
  reopened->next();
  reopened->send_json(
      {{"type", "resume_session"}, {"sessionId", session}, {"agent", "codex"}, {"replay", true}});
  EXPECT_FALSE(reopened->until_text("history 1").is_null());
  EXPECT_EQ(reopened->until_kind("replay_done")["session_id"], session);
  reopened->close();
  // The route keeps its thread; its agent went with the last connection.
  auto kept = runtime_.block_on(manager_->find_route_attachment(route)).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->thread_id, thread->thread_id);
  EXPECT_TRUE(no_process_with_env(record_env()));

  auto back = connect("chat_id=r1");
  back->next();
  back->send_json(message("go on"));
  EXPECT_FALSE(back->until_text(" world").is_null());
  EXPECT_EQ(processes_with_env(record_env()), 1);
  back->until_turn_end();
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt").back()["sessionId"], session);
  EXPECT_EQ(runtime_.block_on(manager_->find_route_attachment(route)).value()->thread_id,
            thread->thread_id);
}

// A client that goes in the middle of a turn: the turn runs to its end, then the agent stops.
TEST_F(ChatSocket, AClientThatLeavesMidTurnReleasesTheAgentWhenTheTurnEnds) {
  start();
  const RouteKey route{"web", "web", "c9", std::nullopt, std::nullopt};
  auto client = connect("chat_id=c9");
  client->next();
  client->send_json(message("!wait-cancel"));
  ASSERT_FALSE(client->until_text("hello").is_null());
  client->close();
  EXPECT_EQ(processes_with_env(record_env()), 1);
  // The turn ends without any connection of the chat.
  channels::prompt::ingress::request_cancel(startup_->ingress, route);
  EXPECT_TRUE(eventually([&] { return received("session/cancel").size() == 1; }));
  EXPECT_TRUE(no_process_with_env(record_env()));
  EXPECT_TRUE(runtime_.block_on(manager_->find_route_attachment(route)).value());
}

}  // namespace
}  // namespace qb::testing

namespace qb::testing {
namespace {

// The preview chat on the same services: the owner's socket is bound to the preview's own
// conversation, its messages are prompts of that conversation's agent, and a change of the
// preview is announced on it.
TEST_F(ChatSocket, APreviewChatTalksToThePreviewsConversation) {
  start();
  auto [refresh_sender, refresh_receiver] = rt::broadcast_channel<std::string>(8);
  state_.event_broadcast =
      std::make_shared<rt::BroadcastSender<std::string>>(std::move(refresh_sender));
  const auto site_dir = tmp_.dir("site");
  auto& registry = previews::PreviewRegistry::global();
  const auto reg = registry.register_preview(site_dir / ":port:5173", site_dir.string(), "App",
                                             previews::ServerTarget{5173});
  ASSERT_TRUE(reg);
  struct Forget {
    std::string slug;
    ~Forget() { (void)previews::PreviewRegistry::global().remove_preview(slug); }
  } forget{reg->slug};

  server::preview::PreviewSite site;
  site.state = state_;
  site.tokens.api_token = std::string(64, 'a');
  site.origins = {12358, 12359, 12360};
  web_server::Request request;
  request.path = "/preview/u/" + reg->slug + "/chat";
  request.params.emplace("slug", reg->slug);
  request.auth = site.tokens;
  request.headers = {{"Authorization", "Bearer " + site.tokens.api_token},
                     {"Origin", "http://127.0.0.1:12359"}};
  ChatClient owner(runtime_,
                   runtime_.block_on(server::preview::chat::handle_upgrade(site, request)));

  owner.send_json(message("make it blue"));
  EXPECT_FALSE(owner.until_text("hello").is_null());
  EXPECT_FALSE(owner.until_turn_end().is_null());
  EXPECT_EQ(prompts(), std::vector<std::string>{"make it blue"});
  // The conversation is the preview's thread, bound to the preview's route.
  auto runtime = runtime_.block_on(
      manager_->runtime_for_route(server::preview::chat::preview_route_key(reg->slug)));
  ASSERT_TRUE(runtime && *runtime);

  // Another preview's change is not this socket's; its own is.
  (void)state_.event_broadcast->send("other-slug");
  (void)state_.event_broadcast->send(reg->slug);
  EXPECT_FALSE(owner.until_kind("preview_refresh").is_null());
  owner.close();
}

}  // namespace
}  // namespace qb::testing
