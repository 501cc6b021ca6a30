/*
 * Drives a DaemonController on a live runtime, with a recording listener and a fresh data
 * directory, and judges it by what it leaves outside: the auth file, the attach and detach counts,
 * the number of tunnels and the captured log. One test adds a chat over an in-memory socket pair
 * and a fake agent host that will not finish, to see that a stop goes on without it.
 */
#include "desktop/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/auth/auth.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/threads/runtime/fake_host_test_support.h"
#include "server/daemon/daemon_test_support.h"
#include "server/web_server/memory_socket.h"

namespace qb::desktop {
namespace {

namespace asio = boost::asio;

// Members are built in the order written and destroyed in reverse: data_env_ needs the path of
// data_, and tunnels_ the executor of runtime_. Keep that order when adding fields.
class ControllerTest : public ::testing::Test {
 protected:
  // The settings file is in place before the context is created and before a daemon can start.
  void SetUp() override {
    testing::write_file(data_.path() / "settings.json", R"({"tunnel":{"provider":"ngrok"}})");
    auto context = server::daemon::DaemonContext::create(listener_, tunnels_);
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
    make_controller(default_options());
  }
  static server::daemon::StartOptions default_options() {
    server::daemon::StartOptions options;
    // Each options object gets a child registry of its own, so controllers built from separate
    // calls do not share one.
    options.registry = std::make_shared<process::ChildRegistry>();
    options.orphan_sweep = false;
    return options;
  }
  // Replaces the controller SetUp made. Call it before start: emplace destroys the old controller,
  // and a destructor cannot await its stop.
  void make_controller(server::daemon::StartOptions options) {
    controller_.emplace(web_dist_dir(data_.path()), context_, std::move(options));
  }
  void TearDown() override {
    // The stop comes before the runtime's own, since the coroutine needs a live runtime. After a
    // test that already stopped the daemon it does nothing.
    if (controller_) runtime_.block_on(controller_->stop());
    runtime_.stop();
  }
  std::filesystem::path auth_path() const { return data_.path() / "auth.json"; }
  // A failed status_list reads as an empty list, and so as 0.
  std::size_t tunnel_count() {
    return runtime_.block_on(tunnels_->status_list())
        .value_or(std::vector<tunnels::TunnelState>{})
        .size();
  }

  testing::TempDir data_{"controller"};
  testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  std::shared_ptr<tunnels::TunnelManager> tunnels_ =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  std::shared_ptr<server::daemon::testing::RecordingListener> listener_ =
      std::make_shared<server::daemon::testing::RecordingListener>(40001);
  std::shared_ptr<const server::daemon::DaemonContext> context_;
  std::optional<DaemonController> controller_;
};

TEST_F(ControllerTest, AStartWhileRunningDoesNothingAndARestartKeepsTheTokens) {
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  EXPECT_TRUE(runtime_.block_on(controller_->is_running()));
  const auto first = auth::read_auth_path(auth_path());
  ASSERT_TRUE(first.has_value());

  // The second start succeeds without starting anything: no auth file is written again.
  std::filesystem::remove(auth_path());
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
  EXPECT_EQ(tunnel_count(), 1u);
  // The count is polled, so an attach that lands after start has returned is still seen.
  EXPECT_TRUE(testing::eventually([&] { return listener_->attached == 1; }));

  ASSERT_TRUE(runtime_.block_on(controller_->restart()).has_value());
  // The auth file was removed above, so the restart must have written it again, with the same
  // tokens.
  EXPECT_EQ(auth::read_auth_path(auth_path()), first);
  EXPECT_EQ(listener_->detached, 1);
  EXPECT_TRUE(testing::eventually([&] { return listener_->attached == 2; }));
  // Still one tunnel: the restart did not leave the earlier one beside the new one.
  EXPECT_EQ(tunnel_count(), 1u);

  runtime_.block_on(controller_->stop());
  runtime_.block_on(controller_->stop());  // stopped: nothing to do
  EXPECT_FALSE(runtime_.block_on(controller_->is_running()));
  EXPECT_EQ(tunnel_count(), 0u);
}

TEST_F(ControllerTest, StartsAndStopsRunInTheOrderTheyWereAsked) {
  // A start and a stop asked together: the stop waits for the start and then undoes it.
  auto start = runtime_.spawn(controller_->start());
  // Both are spawned before either is joined. Were the stop to take the lock first, it would find
  // nothing to stop, the server would stay up and the last two checks would fail.
  auto stop = runtime_.spawn(controller_->stop());
  auto started = runtime_.block_on(start.join());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->has_value());
  ASSERT_TRUE(runtime_.block_on(stop.join()).has_value());
  EXPECT_FALSE(runtime_.block_on(controller_->is_running()));
  EXPECT_EQ(tunnel_count(), 0u);
}

// The chat socket of the running daemon's routes, opened without a socket of the listener.
class ChatConnection {
 public:
  // Hands a hand-built upgrade request straight to the router, runs the resulting session on one
  // end of a memory socket pair and keeps the other end as the client. A refused upgrade throws,
  // because gtest's ASSERT macros cannot be used in a constructor.
  ChatConnection(rt::Runtime& runtime, server::web_server::RequestRouter& router,
                 const std::string& token, const std::string& chat_id)
      : runtime_(runtime) {
    server::web_server::Request request;
    request.path = "/qb/ws/chat";
    request.query = "chat_id=" + chat_id;
    // For the chat id "slow-owner" the target becomes /qb/ws/chat?chat_id=slow-owner.
    request.target = request.path + "?" + request.query;
    request.headers.push_back({"Authorization", "Bearer " + token});
    request.peer = asio::ip::make_address("127.0.0.1");
    auto answer = runtime.block_on(router.upgrade(request));
    auto* session = std::get_if<server::web_server::WsSession>(&answer);
    if (session == nullptr) throw std::runtime_error("the chat upgrade was refused");
    auto [server_side, client_side] = server::web_server::memory_socket_pair();
    socket_ = client_side;
    task_.emplace(runtime.spawn(session->run(server_side)));
  }
  ~ChatConnection() {
    // The client end is closed first so that the session can see the end of the chat; the wait for
    // its task is capped at 30 seconds, so a stuck session does not hang the test.
    runtime_.block_on(socket_->close());
    (void)runtime_.block_on(rt::with_timeout(std::chrono::seconds(30), task_->join()));
  }
  void send(std::string text) {
    EXPECT_TRUE(runtime_.block_on(socket_->send({false, std::move(text)})));
  }

 private:
  // Held by reference and used by the destructor, so the runtime must still be running when the
  // connection goes.
  rt::Runtime& runtime_;
  std::shared_ptr<server::web_server::WebSocket> socket_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(ControllerTest, AStopSkipsOwnersThatDoNotAnswerAndTheNextStartServes) {
  // The chat's agent host keeps a cancelled prompt open and takes its time to shut down: the
  // prompt lane waits on the prompt, and the thread runtime on the host's shutdown, neither for
  // a bounded time of its own.
  namespace fake = workspace::threads::runtime::testing;
  // The test keeps this shared state so that it can steer and inspect the fake host after the
  // daemon has been given it.
  auto host = std::make_shared<fake::FakeHost::Shared>();
  host->ignore_cancel = true;
  auto [release_shutdown, shutdown_gate] = rt::oneshot<std::monostate>();
  host->shutdown_gate =
      std::make_shared<rt::OneshotReceiver<std::monostate>>(std::move(shutdown_gate));
  auto options = default_options();
  options.owner_reply_limit = std::chrono::milliseconds(300);
  // Each call makes a new FakeHost over the same shared state, so prompts and shutdowns are
  // counted together.
  options.workspaces.hosts = [host] { return std::make_shared<fake::FakeHost>(host); };
  make_controller(std::move(options));

  log::CaptureSink sink;
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  // The router pointer is dereferenced below, so wait until the listener has one.
  ASSERT_TRUE(testing::eventually([&] { return listener_->router() != nullptr; }));
  std::optional<ChatConnection> chat;
  chat.emplace(runtime_, *listener_->router(), *context_->token, "slow-owner");
  chat->send(R"({"type":"message","text":"hello"})");
  // The prompt must have reached the host before the stop; otherwise there might be no open prompt
  // for the lanes to wait on.
  ASSERT_TRUE(host->wait([](const fake::FakeHost::Shared& h) { return h.prompts.size() == 1; }));

  const auto before = std::chrono::steady_clock::now();
  runtime_.block_on(controller_->stop());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(runtime_.block_on(controller_->is_running()));
  // Each owner is given up after its limit: the lanes alone would have been waited for 10 s,
  // the runtime for ever.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(sink.contains("prompt ingress lanes still running at stop; going on"));
  EXPECT_TRUE(sink.contains("a thread runtime did not stop in time; going on"));
  // The gate is still closed, so a count of 1 shows that the shutdown was asked for, not that it
  // has ended.
  EXPECT_TRUE(host->wait([](const fake::FakeHost::Shared& h) { return h.shutdowns == 1; }));

  // The next start serves while the skipped runtime still waits on its host.
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  EXPECT_TRUE(runtime_.block_on(controller_->is_running()));
  EXPECT_TRUE(testing::eventually([&] { return listener_->attached == 2; }));

  // The skipped runtime and prompt end once their host lets them.
  (void)std::move(release_shutdown).send(std::monostate{});
  {
    // The shared state is guarded by its mutex. The host ignores cancels, so the test ends the
    // open prompt itself, with an error.
    std::lock_guard lock(host->mu);
    host->answer_open(std::unexpected(acp::AcpError::internal("connection closed")));
  }
  // The chat is closed while the daemon and the runtime still run, as its destructor blocks on the
  // runtime.
  chat.reset();
  runtime_.block_on(controller_->stop());
}

TEST(WebDist, SitsBesideTheResources) {
  EXPECT_EQ(web_dist_dir("/opt/quillbay"), std::filesystem::path("/opt/quillbay/_up_/web/dist"));
}

}  // namespace
}  // namespace qb::desktop
