/*
 * Runs the status socket handlers over in-memory socket pairs and compares the JSON lists that the
 * client end receives. The fixture owns a runtime and a server state; open takes a handler through
 * its upgrade and spawns the session, and next reads one frame with a time limit. A test then
 * changes a source, reads the list that follows, closes the client and joins the session to see
 * that it ends. The payload functions are also tested directly, without a socket.
 */
#include "server/ws/domains.h"

#include <gtest/gtest.h>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/web_server/memory_socket.h"
#include "server/ws/domains_payloads.h"
#include "server/ws/domains_test_support.h"

namespace qb::server::ws::domains {
namespace {

using namespace std::chrono_literals;
using web_server::WebSocket;
using web_server::WsMessage;

// Holds the state that the handlers read. Only the tunnel manager is present from the start, so
// the other three sockets have no source until a test sets state_.channels or the PTY manager.
class DomainSocketTest : public ::testing::Test {
 protected:
  DomainSocketTest() {
    state_.port = 12358;
    state_.tunnels = std::make_shared<tunnels::TunnelManager>(
        tunnels::TunnelManager::start(runtime_.executor()));
  }
  // The runtime is stopped before the members go: state_ is destroyed ahead of runtime_, and a
  // session still running would otherwise use services that are being torn down.
  ~DomainSocketTest() override { runtime_.stop(); }

  using Handler = boost::asio::awaitable<web_server::WsAnswer> (*)(
      const web_server::WebServerState&, web_server::Request&);

  // Runs the handler's session on `server`; fails the test when the handler refused.
  std::optional<rt::JoinHandle<void>> open(Handler handler, std::shared_ptr<WebSocket> server,
                                           std::vector<http::Header> headers = {}) {
    // The request lives only until open returns while the session goes on, so a handler's session
    // must not keep a reference to it.
    web_server::Request request;
    request.headers = std::move(headers);
    auto answer = runtime_.block_on(handler(state_, request));
    auto* session = std::get_if<web_server::WsSession>(&answer);
    if (session == nullptr) return std::nullopt;
    return runtime_.spawn(session->run(std::move(server)));
  }

  // None stands for both a passed time limit and a closed connection, so an EXPECT_FALSE on it
  // shows silence only while the session is known to be open.
  std::optional<std::string> next(const std::shared_ptr<WebSocket>& client,
                                  rt::Duration limit = 5s) {
    auto frame = runtime_.block_on(rt::with_timeout(limit, client->receive()));
    if (!frame || !*frame) return std::nullopt;
    EXPECT_FALSE((*frame)->binary);
    return (*frame)->data;
  }

  // Declared before the runtime so that they are destroyed after it: the directory and the
  // environment variable stay in place as long as the services may use them. Tests that need no
  // data directory leave both empty.
  std::optional<qb::testing::TempDir> testing_data_;
  std::optional<qb::testing::ScopedEnv> data_env_;
  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

TEST_F(DomainSocketTest, TunnelsSocketSendsTheWholeListAgainOnEveryChange) {
  auto [server, client] = web_server::memory_socket_pair();
  auto session = open(ws_tunnels, server);
  ASSERT_TRUE(session);
  EXPECT_EQ(next(client), "[]");
  // Client text is not answered, and nothing more is sent without a change.
  ASSERT_TRUE(runtime_.block_on(client->send(WsMessage{false, "hello"})));
  // The short limit is the price of proving that nothing comes; the default of 5s is only used up
  // when an expected frame is missing.
  EXPECT_FALSE(next(client, 100ms));

  state_.tunnels->register_tunnel("localtunnel");
  EXPECT_EQ(
      next(client),
      R"([{"provider":"localtunnel","url":null,"status":{"state":"running"},"uptime_secs":0}])");
  // The second change waits until the first list has been read. A list is built when its notice is
  // handled, so two changes in a row could both show the failed state.
  state_.tunnels->set_failed("localtunnel", "exited with status 1");
  EXPECT_EQ(next(client), R"([{"provider":"localtunnel","url":null,"status":{"state":"failed",)"
                          R"("error":"exited with status 1"},"uptime_secs":0}])");

  // The client's close ends the connection.
  runtime_.block_on(client->close());
  EXPECT_TRUE(runtime_.block_on(rt::with_timeout(5s, session->join())));
}

TEST_F(DomainSocketTest, ALaggingConnectionGetsOneFreshListThenOnePerHeldChange) {
  // Created before the session starts, so that the lag report is caught.
  log::CaptureSink logs;
  auto [inner, client] = web_server::memory_socket_pair();
  // The test keeps the sending end: the gated socket holds back its frames until permits arrive.
  // The second channel tells the test that a send has begun.
  auto [permits, gate] = rt::unbounded_channel<int>();
  auto [entered_tx, entered] = rt::unbounded_channel<int>();
  auto server =
      std::make_shared<testing::GatedSocket>(inner, std::move(entered_tx), std::move(gate));
  // Subscribed before the first change, since a later receiver would miss some and the count below
  // would never reach 40.
  auto watcher = state_.tunnels->subscribe();
  auto session = open(ws_tunnels, server);
  ASSERT_TRUE(session);
  // The connection has subscribed and waits to send its first list.
  ASSERT_TRUE(runtime_.block_on(rt::with_timeout(5s, entered.recv())));

  // 40 changes while the first list waits to be sent: 8 more than the broadcast holds.
  for (int i = 0; i < 40; ++i) state_.tunnels->set_failed("ngrok", std::to_string(i));
  // Waits until all 40 changes have been broadcast. Opening the gate earlier would let the
  // connection drain its queue in between and lag by fewer than 8. A lag report of 8 followed by
  // 32 single notices, for example, adds up to 40.
  int seen = 0;
  while (seen < 40) {
    // The test's own receiver lags too; a lag report counts the changes it missed.
    auto notice = runtime_.block_on(rt::with_timeout(5s, watcher.recv()));
    ASSERT_TRUE(notice);
    // The outer result is the time limit, the inner one the notice. A lag is fine here, but a
    // closed broadcast would mean that the manager is gone.
    ASSERT_TRUE(*notice || notice->error().is_lagged());
    seen += *notice ? 1 : static_cast<int>(notice->error().lagged());
  }
  // Far more permits than the 34 expected frames, so that a surplus list would get through and be
  // noticed instead of waiting at the gate.
  for (int i = 0; i < 100; ++i) (void)permits.send(i);
  // The first list, the fresh list after the lag, then one per held change.
  for (int frame = 0; frame < 1 + 1 + 32; ++frame) ASSERT_TRUE(next(client)) << frame;
  // The 8 lost changes bring one list together, not one each: 40 changes give 33 lists after the
  // first.
  EXPECT_FALSE(next(client, 100ms));
  EXPECT_TRUE(logs.contains("[Quillbay][ws/tunnels] lagged by 8, sending fresh"));
  runtime_.block_on(client->close());
  EXPECT_TRUE(runtime_.block_on(rt::with_timeout(5s, session->join())));
}

TEST_F(DomainSocketTest, ForeignOriginsAreRefusedAndMissingSourcesListNothing) {
  // Includes the three handlers without a source: the origin is checked before the source matters,
  // so they refuse too instead of serving an empty list.
  for (auto handler : {ws_tunnels, ws_channels, ws_sessions, ws_agents_runtime}) {
    web_server::Request request;
    request.headers = {{"Origin", "https://evil.example"}};
    auto answer = runtime_.block_on(handler(state_, request));
    auto* refused = std::get_if<web_server::Response>(&answer);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, 403U);
    EXPECT_TRUE(refused->body.empty());
  }
  // No channel services, no PTY manager: the lists are empty and the socket stays open.
  for (auto handler : {ws_channels, ws_sessions, ws_agents_runtime}) {
    auto [server, client] = web_server::memory_socket_pair();
    auto session = open(handler, server, {{"Origin", "http://127.0.0.1:12358"}});
    ASSERT_TRUE(session);
    EXPECT_EQ(next(client), "[]");
    // Without a source the session waits on a timer that never fires in practice, so only the
    // client's close below ends it.
    EXPECT_FALSE(session->is_finished());
    runtime_.block_on(client->close());
    EXPECT_TRUE(runtime_.block_on(rt::with_timeout(5s, session->join())));
  }
}

TEST_F(DomainSocketTest, RuntimeAndChannelSocketsFollowTheLiveServices) {
  testing_data_.emplace("domains-runtime");
  // Set before the services start, so that they find the temporary directory and not the user's
  // own data.
  data_env_.emplace("QUILLBAY_DATA_DIR", testing_data_->path().string());
  auto started = channels::monitor::start_test_channels(runtime_.executor());
  auto channels = std::make_shared<web_server::ChannelsRuntime>(
      web_server::ChannelsRuntime{started.channels.plugin_host,
                                  workspace::manager::WorkspaceManager::create(runtime_.executor()),
                                  started.channels.ingress, started.channels.monitor});
  // A handler takes its source from the state at the upgrade, so this has to come before open; a
  // socket opened earlier would stay without a source.
  state_.channels = channels;
  auto [server, client] = web_server::memory_socket_pair();
  auto session = open(ws_agents_runtime, server);
  ASSERT_TRUE(session);
  // No runtime is warm: the list is empty, and a change sends the (still empty) list again.
  EXPECT_EQ(next(client), "[]");
  // Tells this case from the next: with a live source the socket is silent until a notice comes.
  EXPECT_FALSE(next(client, 100ms));
  // Publishes a notice although nothing changed. The socket does not compare lists, so the same
  // text goes out again.
  channels->workspaces->publish_event();
  EXPECT_EQ(next(client), "[]");
  runtime_.block_on(client->close());
  EXPECT_TRUE(runtime_.block_on(rt::with_timeout(5s, session->join())));

  // The live channel monitor has no instance yet.
  auto [channel_server, channel_client] = web_server::memory_socket_pair();
  auto channel_session = open(ws_channels, channel_server);
  ASSERT_TRUE(channel_session);
  EXPECT_EQ(next(channel_client), "[]");
  runtime_.block_on(channel_client->close());
  EXPECT_TRUE(runtime_.block_on(rt::with_timeout(5s, channel_session->join())));
}

TEST(DomainPayloads, SessionsAndRuntimesWriteEveryKeyWithNulls) {
  pty::SessionListEntry exited;
  exited.id = *pty::SessionId::parse("0b7c2c1e-8f0a-4b1e-9c3d-2a1b0c9d8e7f");
  exited.info.created_at = 1700000000;
  exited.info.project_path = "/home/u/p";
  exited.status = pty::PtyRunState::exited(pty::PtyTool::Generic, 1);
  // Keeps the id but resets the info to its defaults, which gives created_at 0 and null texts. Two
  // entries with the same id also show that the payload does not merge them.
  pty::SessionListEntry claude = exited;
  claude.info = {};
  claude.info.tool = pty::PtyTool::Claude;
  claude.info.tmux_session = "qb-1";
  claude.status = pty::PtyRunState::running(pty::PtyTool::Claude);
  // Compared as text, because a comparison of JSON values might not notice a changed key order.
  EXPECT_EQ(
      json::to_compact(sessions_payload({exited, claude})),
      R"([{"session_id":"0b7c2c1e-8f0a-4b1e-9c3d-2a1b0c9d8e7f","tool":"generic",)"
      R"("status":{"type":"exited","tool":"generic","exit_code":1},"created_at":1700000000,)"
      R"("project_path":"/home/u/p","profile_id":null,"profile_label":null,)"
      R"("launch_target":null,"tmux_session":null},)"
      R"({"session_id":"0b7c2c1e-8f0a-4b1e-9c3d-2a1b0c9d8e7f","tool":"claude",)"
      R"("status":{"type":"running","tool":"claude"},"created_at":0,"project_path":null,)"
      R"("profile_id":null,"profile_label":null,"launch_target":null,"tmux_session":"qb-1"}])");

  workspace::manager::ThreadRuntimeView view;
  view.status.thread_id = workspace::WorkspaceThreadId("t-1");
  view.status.agent_id = "codex";
  view.status.cwd = "/w";
  view.status.busy = true;
  // The title is left out on purpose: it must come out as null beside the name and version that
  // are given.
  view.status.live_host = json::Json{{"agentInfo", {{"name", "codex-acp"}, {"version", "1.2"}}}};
  const std::string no_route = json::to_compact(agent_runtime_entry(view));
  EXPECT_EQ(no_route,
            R"({"thread_id":"t-1","channel_kind":"workspace","chat_id":"t-1",)"
            R"("attached_routes":[],"cli_kind":"codex","profile":null,"profile_label":null,)"
            R"("session_id":null,"workspace":"/w","busy":true,"failed":null,"started_at":0,)"
            R"("agent_name":"codex-acp","agent_title":null,"agent_version":"1.2",)"
            R"("multi_agent_turns":[],"subagents":[]})");

  // A hidden route is still the thread's own route, while no route is listed as attached.
  view.primary_route = workspace::threads::attachment::RouteKey{"web", "web", "c-9", {}, {}};
  // With the host gone the agent's name must turn null, although the rest of the view is
  // unchanged.
  view.status.live_host.reset();
  const auto hidden = agent_runtime_entry(view);
  EXPECT_EQ(hidden["channel_kind"], "web");
  EXPECT_EQ(hidden["chat_id"], "c-9");
  EXPECT_EQ(hidden["attached_routes"], json::Json::array());
  EXPECT_EQ(hidden["agent_name"], nullptr);
  EXPECT_EQ(json::to_compact(agents_runtime_payload({})), "[]");
}

}  // namespace
}  // namespace qb::server::ws::domains
