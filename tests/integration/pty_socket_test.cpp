// A browser terminal on a real shell: the PTY socket replays the scrollback to every client that
// attaches, streams output to all of them, types their keys, resizes on request, drops a bad
// resize frame instead of typing it, and ends when the shell exits; the sessions socket follows.

#include <gtest/gtest.h>

#include <string>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/pty/pty_test_support.h"
#include "core/rt/time.h"
#include "server/web_server/memory_socket.h"
#include "server/ws/domains.h"
#include "server/ws/domains_test_support.h"
#include "server/ws/pty.h"

namespace qb::server::ws {
namespace {

using namespace std::chrono_literals;
using web_server::WebSocket;
using web_server::WsMessage;

class PtySocketTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    state_.port = 12358;
    state_.pty_manager = std::make_shared<::qb::pty::PtyManager>(
        std::make_shared<::qb::pty::SessionMap>(), rt_.executor());
  }
  void TearDown() override {
    for (const auto& id : state_.pty_manager->sessions()->ids()) {
      state_.pty_manager->kill_session(id);
    }
    rt_.stop();
    TempDataDirTest::TearDown();
  }

  // One connected browser: the frames it has read so far.
  struct Client {
    std::shared_ptr<WebSocket> socket;
    rt::JoinHandle<void> session;
    std::string output;              // every binary frame, in order
    std::vector<std::string> texts;  // every text frame, in order
    std::optional<std::string> first_binary;
  };

  Client attach(const std::string& session_id) {
    web_server::Request request;
    request.query = "session_id=" + session_id + "&token=ignored";
    auto answer = rt_.block_on(pty::ws_upgrade(state_, request));
    auto [server, client] = web_server::memory_socket_pair();
    auto task = rt_.spawn(std::get<web_server::WsSession>(answer).run(server));
    return Client{client, std::move(task), {}, {}, {}};
  }

  // Reads frames until the output holds `needle` after byte `from`; false at the end of the
  // connection or after the deadline.
  bool read_until(Client& c, std::string_view needle, std::size_t from = 0) {
    while (c.output.find(needle, std::min(from, c.output.size())) == std::string::npos) {
      if (!read_one(c)) return false;
    }
    return true;
  }
  bool read_one(Client& c, rt::Duration limit = 10s) {
    auto frame = rt_.block_on(rt::with_timeout(limit, c.socket->receive()));
    if (!frame || !*frame) return false;
    if ((*frame)->binary) {
      if (!c.first_binary) c.first_binary = (*frame)->data;
      c.output += (*frame)->data;
    } else {
      c.texts.push_back((*frame)->data);
    }
    return true;
  }
  bool send(Client& c, std::string text, bool binary = false) {
    return rt_.block_on(c.socket->send(WsMessage{binary, std::move(text)}));
  }
  // Whether the connection ends (the server side finished) within the deadline.
  bool ends(Client& c) {
    while (read_one(c, 10s)) {
    }
    return rt_.block_on(rt::with_timeout(10s, c.session.join())).has_value();
  }

  ::qb::pty::testing::ShellEnv shell_;
  rt::Runtime rt_;
  web_server::WebServerState state_;
};

TEST_F(PtySocketTest, ClientsShareOutputAndScrollbackSurvivesAReconnect) {
  auto created = rt_.block_on(state_.pty_manager->create_session(
      ::qb::pty::PtyTool::Generic, root().string(), std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(created) << created.error().chained();
  const std::string id = created->session_id;

  // The sessions socket lists the running shell.
  web_server::Request list_request;
  auto list_answer = rt_.block_on(domains::ws_sessions(state_, list_request));
  auto [list_server, list_client] = web_server::memory_socket_pair();
  auto list_task = rt_.spawn(std::get<web_server::WsSession>(list_answer).run(list_server));
  auto first_list = rt_.block_on(rt::with_timeout(5s, list_client->receive()));
  ASSERT_TRUE(first_list && *first_list);
  EXPECT_NE((*first_list)
                ->data.find(R"("session_id":")" + id +
                            R"(","tool":"generic","status":{"type":"running")"),
            std::string::npos)
      << (*first_list)->data;

  Client a = attach(id);
  while (a.texts.empty()) ASSERT_TRUE(read_one(a));
  EXPECT_EQ(a.texts.front(), R"({"type":"running","tool":"generic"})");

  ASSERT_TRUE(send(a, "echo qb-$((40+2))\r"));
  ASSERT_TRUE(read_until(a, "qb-42")) << a.output;

  // A second client gets what was printed before it came, then the live output with the first.
  Client b = attach(id);
  while (b.texts.empty()) ASSERT_TRUE(read_one(b));
  ASSERT_TRUE(b.first_binary);
  EXPECT_NE(b.first_binary->find("qb-42"), std::string::npos);
  std::size_t a_mark = a.output.size();
  std::size_t b_mark = b.output.size();
  ASSERT_TRUE(send(b, "echo both-$((2*3))\r", true));
  EXPECT_TRUE(read_until(a, "both-6", a_mark)) << a.output;
  EXPECT_TRUE(read_until(b, "both-6", b_mark)) << b.output;

  // A resize resizes and types nothing; a frame that only claims to be one is dropped.
  a_mark = a.output.size();
  ASSERT_TRUE(send(a, R"({"type":"resize","cols":120,"rows":40})"));
  ASSERT_TRUE(send(a, R"({"type":"resize","cols":99})"));
  ASSERT_TRUE(send(a, "stty size; echo after-$((5+5))\r"));
  ASSERT_TRUE(read_until(a, "after-10", a_mark)) << a.output;
  const std::string since = a.output.substr(a_mark);
  EXPECT_NE(since.find("40 120"), std::string::npos) << since;
  EXPECT_EQ(since.find("resize"), std::string::npos) << since;

  // The first client leaves; a new one finds the whole scrollback.
  rt_.block_on(a.socket->close());
  EXPECT_TRUE(rt_.block_on(rt::with_timeout(5s, a.session.join())));
  Client c = attach(id);
  while (c.texts.empty()) ASSERT_TRUE(read_one(c));
  ASSERT_TRUE(c.first_binary);
  for (std::string_view seen : {"qb-42", "both-6", "after-10"}) {
    EXPECT_NE(c.first_binary->find(seen), std::string::npos) << seen;
  }

  // The shell exits: every attached connection ends, and the session leaves the list.
  ASSERT_TRUE(send(c, "exit 3\r"));
  EXPECT_TRUE(ends(b));
  EXPECT_TRUE(ends(c));
  bool emptied = false;
  for (int i = 0; i < 50 && !emptied; ++i) {
    auto list = rt_.block_on(rt::with_timeout(5s, list_client->receive()));
    if (!list || !*list) break;
    emptied = (*list)->data == "[]";
  }
  EXPECT_TRUE(emptied);
  rt_.block_on(list_client->close());
  EXPECT_TRUE(rt_.block_on(rt::with_timeout(5s, list_task.join())));
}

TEST_F(PtySocketTest, AClientThatFallsBehindGetsTheWholeScrollbackInOneFrame) {
  log::CaptureSink logs;
  ::qb::pty::PtyManager::CommandSession request;
  request.command = "sleep 0.3; seq 1 300000; sleep 30";
  auto created = rt_.block_on(state_.pty_manager->create_command_session(std::move(request)));
  ASSERT_TRUE(created) << created.error().chained();
  const auto id = *::qb::pty::SessionId::parse(created->session_id);

  // The client reads nothing while the whole count is printed.
  auto [inner, client] = web_server::memory_socket_pair();
  auto [permits, gate] = rt::unbounded_channel<int>();
  auto [entered_tx, entered] = rt::unbounded_channel<int>();
  auto server =
      std::make_shared<testing::GatedSocket>(inner, std::move(entered_tx), std::move(gate));
  auto session = rt_.spawn(pty::handle_socket(server, id, state_.pty_manager));
  ASSERT_TRUE(rt_.block_on(rt::with_timeout(5s, entered.recv())));
  const auto printed = [&] {
    auto handle = state_.pty_manager->get_session(id);
    return handle && ::qb::pty::PtySession::output_snapshot(handle->output).find("300000") !=
                         std::string::npos;
  };
  for (int i = 0; i < 200 && !printed(); ++i) {
    (void)rt_.block_on(rt::with_timeout(50ms, entered.recv()));
  }
  ASSERT_TRUE(printed());
  for (int i = 0; i < 100000; ++i) (void)permits.send(i);

  // The run state, then the whole scrollback in place of the missed chunks.
  std::optional<std::string> replay;
  while (!replay) {
    auto frame = rt_.block_on(rt::with_timeout(10s, client->receive()));
    ASSERT_TRUE(frame && *frame);
    if ((*frame)->binary && (*frame)->data.find("300000") != std::string::npos) {
      replay = (*frame)->data;
    }
  }
  EXPECT_GT(replay->size(), 1024U * 1024U);
  EXPECT_TRUE(logs.contains("pty websocket lagged; replaying scrollback"));
  rt_.block_on(client->close());
  EXPECT_TRUE(rt_.block_on(rt::with_timeout(10s, session.join())));
}

}  // namespace
}  // namespace qb::server::ws
