// Test label: concurrent
#include "desktop/ui_server.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_dir.h"
#include "desktop/app.h"
#include "desktop/shell_test_support.h"
#include "server/web_server/memory_socket.h"

namespace qb::desktop::ui {
namespace {

namespace web = server::web_server;

// Requests are built by hand and passed straight to the router, with runtime_.block_on running
// each coroutine to its result on behalf of the test thread. The members depend on one another in
// declaration order: the data folder and its environment variable, then the runtime, then the App
// that uses its executor, then the router over that App.
class UiServerTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the runtime stops while app_ and router_ still
  // exist.
  void TearDown() override { runtime_.stop(); }

  // Builds a POST from the loopback address, split at the first '?': "/qb/ui/events?token=secret"
  // gives the path "/qb/ui/events" and the query "token=secret". Without a '?' the path is the
  // whole target and the query is empty. Extra headers are added after Host and do not replace it.
  web::Request request(std::string target, std::vector<http::Header> headers = {}) {
    web::Request r;
    r.method = web::Method::Post;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    r.peer = boost::asio::ip::make_address("127.0.0.1");
    r.headers = {{"Host", "127.0.0.1:4321"}};
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  }

  qb::testing::TempDir data_{"ui-server"};
  // Must stay above app_, so that the variable already names the temporary folder when the App is
  // constructed and is still set while it is destroyed.
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  App app_{shell_, runtime_.executor()};
  // The port has to match the Host header in request() and the origins admitted in the tests
  // below.
  std::shared_ptr<web::RequestRouter> router_ = make_ui_router(app_, "secret", 4321);
};

TEST_F(UiServerTest, CommandsNeedADirectLocalRequestWithTheBearerToken) {
  struct Case {
    std::vector<http::Header> headers;
    unsigned status;
  };
  // "secre" is a prefix of the real token, so a comparison that stops at the shorter length would
  // fail this row. The 403 row carries the right token, which leaves the forwarding header as the
  // only reason for its refusal.
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer secre"}}, 401},
      {{{"Authorization", "Bearer secret"}, {"X-Forwarded-For", "198.51.100.1"}}, 403},
      {{{"Authorization", "Bearer secret"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = request("/qb/ui/get_app_info", c.headers);
    EXPECT_EQ(runtime_.block_on(router_->handle(r)).status, c.status);
  }
  // The query token does not admit a command.
  auto by_query = request("/qb/ui/get_app_info?token=secret");
  EXPECT_EQ(runtime_.block_on(router_->handle(by_query)).status, 401);
  // The right token gets this request past the 401, so the unfinished JSON is what gets refused.
  auto bad_body = request("/qb/ui/get_app_info", {{"Authorization", "Bearer secret"}});
  bad_body.body = "{";
  const auto refused = runtime_.block_on(router_->handle(bad_body));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"invalid JSON body: )")) << refused.body;
}

TEST_F(UiServerTest, TheEventSocketCarriesEventsBothWays) {
  auto upgrade = request("/qb/ui/events?token=secret");
  upgrade.method = web::Method::Get;
  auto answer = runtime_.block_on(router_->upgrade(upgrade));
  ASSERT_TRUE(std::holds_alternative<web::WsSession>(answer));
  int heard = 0;
  app_.listen("launch-config-changed", [&] { ++heard; });

  auto [server_side, client_side] = web::memory_socket_pair();
  // The session runs as its own task because it lasts until the client closes, while the test
  // thread plays the page at the other end.
  auto session = runtime_.spawn(std::get<web::WsSession>(answer).run(server_side));
  // The page tells the application; every subscriber, the page included, hears it back.
  ASSERT_TRUE(runtime_.block_on(
      client_side->send({false, R"({"event":"launch-config-changed","payload":{"a":1}})"})));
  auto echoed = runtime_.block_on(client_side->receive());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, R"({"event":"launch-config-changed","payload":{"a":1}})");
  // Nothing but the echo is waited for, so this relies on the listener having run by the time the
  // echo arrives.
  EXPECT_EQ(heard, 1);
  app_.emit("onboarding-complete");
  auto pushed = runtime_.block_on(client_side->receive());
  ASSERT_TRUE(pushed.has_value());
  // An event emitted without a payload still has the member, as null.
  EXPECT_EQ(pushed->data, R"({"event":"onboarding-complete","payload":null})");
  // The page goes: the session ends.
  runtime_.block_on(client_side->close());
  // The join returns only once run() has finished, so a session that outlived its socket would
  // hang here.
  EXPECT_TRUE(runtime_.block_on(session.join()).has_value());

  auto wrong = request("/qb/ui/events?token=nope");
  EXPECT_TRUE(std::holds_alternative<web::Response>(runtime_.block_on(router_->upgrade(wrong))));
}

// The event socket reads and injects the application's events: with the right token it still
// takes only the window's page and the web UI on this port, and the listener asks before any
// body or upgrade.
TEST_F(UiServerTest, TheEventSocketTakesOnlyTheProgramsOwnPages) {
  // An empty optional sends no Origin header at all, unlike the row whose header is the text
  // "null". The last row differs from an admitted origin only in its port.
  const struct {
    std::optional<std::string> origin;
    unsigned status;  // 0: admitted
  } cases[] = {
      {std::nullopt, 0},
      {"http://127.0.0.1:4321", 0},
      {"http://localhost:4321", 0},
      {"quillbay://localhost", 0},
      {"null", 403},
      {"file://", 403},
      {"https://evil.example", 403},
      {"http://127.0.0.1:4322", 403},
  };
  for (const auto& c : cases) {
    auto upgrade = request("/qb/ui/events?token=secret");
    upgrade.method = web::Method::Get;
    upgrade.websocket_upgrade = true;
    if (c.origin) upgrade.headers.push_back({"Origin", *c.origin});
    const auto admitted = router_->admit(upgrade);
    // An empty answer from admit means the request may go on, and is mapped to 0 to match the
    // table.
    EXPECT_EQ(admitted ? admitted->status : 0u, c.status) << c.origin.value_or("no Origin");
    const auto answer = runtime_.block_on(router_->upgrade(upgrade));
    EXPECT_EQ(std::holds_alternative<web::WsSession>(answer), c.status == 0)
        << c.origin.value_or("no Origin");
  }
  // A command without the token is refused from its head.
  auto command = request("/qb/ui/get_app_info");
  const auto refused = router_->admit(command);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401u);
}

}  // namespace
}  // namespace qb::desktop::ui
