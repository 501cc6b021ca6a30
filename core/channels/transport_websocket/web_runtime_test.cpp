// Test label: concurrent

#include "core/channels/transport_websocket/web_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/channels/transport_websocket/chat_actions.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"

namespace qb::channels::transport_websocket {
namespace {

using namespace std::chrono_literals;
using json::Json;

RouteKey chat(std::string kind, std::string id) {
  return RouteKey{kind, kind, std::move(id), std::nullopt, std::nullopt};
}

ChannelOutput text(const RouteKey& r, std::string words) {
  return {ChannelOutput::SystemText{RouteTarget{r, std::nullopt}, std::move(words)}};
}

// The next output of a subscriber queue within a deadline; what tells it apart, or "none".
boost::asio::awaitable<std::string> next(rt::Receiver<ChannelOutput>& queue) {
  auto got = co_await rt::with_timeout(10s, queue.recv());
  if (!got || !*got) co_return "none";
  const ChannelOutput& output = **got;
  if (const auto* words = std::get_if<ChannelOutput::SystemText>(&output.kind))
    co_return words->text;
  if (const auto* request = std::get_if<ChannelOutput::PermissionRequest>(&output.kind))
    co_return "permission " + request->request_id;
  if (const auto* status = std::get_if<ChannelOutput::TurnStatus>(&output.kind))
    co_return status->active ? "turn active" : "turn idle";
  co_return "other";
}

class WebRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channels = start_web_channels(runtime_.executor(), host_);
    manager_.emplace(channels.manager);
    transport_.emplace(
        runtime_.spawn(run_transport(std::move(channels.outputs), channels.manager)));
  }
  void TearDown() override { runtime_.stop(); }

  rt::Receiver<ChannelOutput> attach(const RouteKey& route, std::string id) {
    auto [sender, queue] = rt::unbounded_channel<ChannelOutput>();
    EXPECT_TRUE(runtime_.block_on(manager_->subscribe(route, std::move(id), sender)));
    return std::move(queue);
  }
  std::vector<std::string> take(rt::Receiver<ChannelOutput>& queue, std::size_t n) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < n; ++i) seen.push_back(runtime_.block_on(next(queue)));
    return seen;
  }

  rt::Runtime runtime_;
  PluginHost host_ = PluginHost::start(runtime_.executor());
  std::optional<WebChannelManager> manager_;
  std::optional<rt::JoinHandle<void>> transport_;
};

// Outputs the host routes to "web" and "tui" routes reach the one manager, each route's own.
TEST_F(WebRuntimeTest, HostOutputForWebAndTuiRoutesReachesTheirSubscribers) {
  log::CaptureSink logs;
  const RouteKey web = chat("web", "c1");
  const RouteKey tui = chat("tui", "c1");
  auto browser = attach(web, "b");
  auto terminal = attach(tui, "t");
  host_.send_output(text(web, "to browser"));
  host_.send_output(text(tui, "to terminal"));
  EXPECT_EQ(take(browser, 1), (std::vector<std::string>{"to browser"}));
  EXPECT_EQ(take(terminal, 1), (std::vector<std::string>{"to terminal"}));
  EXPECT_TRUE(logs.contains("[WebSocketPluginRuntime] send_output channel_kind=tui route=tui:c1"));
  EXPECT_TRUE(logs.contains("[WebSocketPluginRuntime] send_output channel_kind=web route=web:c1"));
}

// Several tasks sending at once: each subscriber sees every output, each task's in its order.
TEST_F(WebRuntimeTest, BurstsFromSeveralTasksArriveCompleteAndInPushOrder) {
  const RouteKey route = chat("web", "c1");
  auto first = attach(route, "a");
  auto second = attach(route, "b");
  constexpr int kTasks = 4;
  constexpr int kEach = 200;
  std::vector<rt::JoinHandle<void>> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.push_back(
        runtime_.spawn([](PluginHost host, RouteKey r, int t) -> boost::asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            host.send_output(text(r, std::to_string(t) + ":" + std::to_string(i)));
            if (i % 16 == 0) co_await rt::sleep_for(0ms);  // let the tasks interleave
          }
        }(host_, route, t)));
  }
  for (auto* queue : {&first, &second}) {
    std::vector<int> last(kTasks, -1);
    for (const std::string& seen : take(*queue, kTasks * kEach)) {
      ASSERT_NE(seen, "none");
      const int t = std::stoi(seen.substr(0, seen.find(':')));
      const int i = std::stoi(seen.substr(seen.find(':') + 1));
      EXPECT_EQ(i, last[t] + 1) << seen;
      last[t] = i;
    }
    EXPECT_EQ(last, std::vector<int>(kTasks, kEach - 1));
  }
}

// Once the transport loop has ended (here: the manager it feeds is gone with the runtime's
// tasks), the websocket runtimes refuse every output with their text.
TEST_F(WebRuntimeTest, AfterTheLoopHasEndedEveryOutputFailsWithItsText) {
  log::CaptureSink logs;
  transport_->abort();
  (void)runtime_.block_on(transport_->join());
  for (const char* kind : {"web", "tui"}) {
    host_.send_output(text(chat(kind, "c1"), "lost"));
  }
  // A round trip through the host: both outputs have been routed.
  (void)runtime_.block_on(host_.resolve_permission("flush", "flush", Json()));
  EXPECT_TRUE(logs.contains("[web] failed to deliver websocket output: channel closed"));
  EXPECT_TRUE(logs.contains("[tui] failed to deliver websocket output: channel closed"));
}

// The issue browsers meet: a permission request shown while the browser reconnects is shown
// again pending on the new connection and can be answered there, once.
TEST_F(WebRuntimeTest, PermissionSurvivesAReconnectAndIsAnsweredOnce) {
  const RouteKey route = chat("web", "c1");
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  auto guard = host_.register_permission("p1", {"web"}, std::move(responder));

  std::optional<rt::Receiver<ChannelOutput>> old_tab = attach(route, "conn-1");
  host_.send_output({ChannelOutput::TurnStatus{route, true}});
  host_.send_output({ChannelOutput::PermissionRequest{RouteTarget{route, std::nullopt}, "p1",
                                                      Json{{"toolCall", Json::object()}}}});
  EXPECT_EQ(take(*old_tab, 2), (std::vector<std::string>{"turn active", "permission p1"}));
  // The tab closes; another opens on a second route first, then comes back.
  runtime_.block_on(manager_->unsubscribe(route, "conn-1"));
  old_tab.reset();
  auto elsewhere = attach(chat("web", "c2"), "conn-2");
  runtime_.block_on(manager_->unsubscribe(chat("web", "c2"), "conn-2"));
  auto new_tab = attach(route, "conn-2");
  EXPECT_EQ(take(new_tab, 2), (std::vector<std::string>{"permission p1", "turn active"}));

  // Answering from the wrong route does not take it.
  auto foreign = runtime_.block_on(
      respond_permission(*manager_, host_, chat("web", "c2"), "p1", Json{{"outcome", "x"}}));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), ChatError::Kind::PermissionNotPending);
  EXPECT_EQ(foreign.error().message(), kPermissionNotPending);

  const Json chosen{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
  EXPECT_TRUE(runtime_.block_on(respond_permission(*manager_, host_, route, "p1", chosen)));
  EXPECT_EQ(runtime_.block_on(answer.recv()).value(), chosen);
  auto twice = runtime_.block_on(respond_permission(*manager_, host_, route, "p1", chosen));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), ChatError::Kind::PermissionNotPending);
  auto later = attach(route, "conn-3");
  EXPECT_EQ(take(later, 1), (std::vector<std::string>{"turn active"}));
}

// A request the host no longer holds: its refusal comes back unchanged; a host that has ended
// is reported as shut down. Either way the request is no longer pending on the route.
TEST_F(WebRuntimeTest, PermissionAnswersReportTheHostsState) {
  const RouteKey route = chat("web", "c1");
  auto queue = attach(route, "a");
  host_.send_output(
      {ChannelOutput::PermissionRequest{RouteTarget{route, std::nullopt}, "p1", Json::object()}});
  host_.send_output(
      {ChannelOutput::PermissionRequest{RouteTarget{route, std::nullopt}, "p2", Json::object()}});
  EXPECT_EQ(take(queue, 2), (std::vector<std::string>{"permission p1", "permission p2"}));
  auto unknown = runtime_.block_on(respond_permission(*manager_, host_, route, "p1", Json()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ChatError::Kind::PermissionRefused);
  EXPECT_EQ(unknown.error().message(), "permission request is no longer pending");

  auto [ended, commands] = PluginHost::channel();
  { auto drop = std::move(commands); }
  auto stopped = runtime_.block_on(respond_permission(*manager_, ended, route, "p2", Json()));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ChatError::Kind::PluginHostShutDown);
  EXPECT_EQ(stopped.error().message(), kPluginHostShutDown);
  EXPECT_FALSE(runtime_.block_on(manager_->take_permission_request(route, "p2")).value());
}

}  // namespace
}  // namespace qb::channels::transport_websocket
