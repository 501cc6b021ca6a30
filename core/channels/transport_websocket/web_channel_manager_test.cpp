// Test label: concurrent

#include "core/channels/transport_websocket/web_channel_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/rt/runtime.h"

namespace qb::channels::transport_websocket {
namespace {

using json::Json;

RouteKey web_route(std::string chat, std::string kind = "web") {
  return RouteKey{kind, kind, std::move(chat), std::nullopt, std::nullopt};
}

ChannelOutput text(const RouteKey& r, std::string words) {
  return {ChannelOutput::SystemText{RouteTarget{r, std::nullopt}, std::move(words)}};
}
ChannelOutput permission(const RouteKey& r, std::string id, std::string title = "run") {
  return {ChannelOutput::PermissionRequest{RouteTarget{r, std::string("m1")}, std::move(id),
                                           Json{{"title", std::move(title)}}}};
}
ChannelOutput turn(const RouteKey& r, bool active) {
  return {ChannelOutput::TurnStatus{r, active}};
}
ChannelOutput ready(const RouteKey& r, std::string session) {
  return {ChannelOutput::SessionReady{RouteTarget{r, std::nullopt}, std::move(session)}};
}

// One line per output a subscriber holds now: its kind and what tells it apart.
std::vector<std::string> drain(rt::Receiver<ChannelOutput>& queue) {
  std::vector<std::string> seen;
  while (auto output = queue.try_recv()) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, ChannelOutput::SystemText>) {
            seen.push_back("text " + kind.text);
          } else if constexpr (std::is_same_v<K, ChannelOutput::PermissionRequest>) {
            seen.push_back("permission " + kind.request_id + " " + kind.request.dump());
          } else if constexpr (std::is_same_v<K, ChannelOutput::TurnStatus>) {
            seen.push_back(kind.active ? "turn active" : "turn idle");
          } else if constexpr (std::is_same_v<K, ChannelOutput::SessionReady>) {
            seen.push_back("ready " + kind.session_id);
          } else if constexpr (std::is_same_v<K, ChannelOutput::RawAcp>) {
            seen.push_back("echo " + kind.payload.dump());
          } else {
            seen.push_back("other");
          }
        },
        output->kind);
  }
  return seen;
}

using Lines = std::vector<std::string>;

class WebChannelManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(boost::asio::awaitable<ManagerResult<T>> call) {
    auto result = runtime_.block_on(std::move(call));
    EXPECT_TRUE(result.has_value()) << result.error();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // A new subscriber queue attached to `route` under `id`.
  rt::Receiver<ChannelOutput> attach(const RouteKey& route, std::string id) {
    auto [sender, queue] = rt::unbounded_channel<ChannelOutput>();
    run(manager_.subscribe(route, std::move(id), std::move(sender)));
    return std::move(queue);
  }
  void apply(ChannelOutput output) { run(manager_.apply_output(std::move(output))); }

  rt::Runtime runtime_;
  WebChannelManager manager_ = WebChannelManager::start(runtime_.executor());
};

// Every subscriber of a route gets every output in order; routes that differ in any key field
// (kind, chat, actor, topic) never see it, and each delivery is logged with its count.
TEST_F(WebChannelManagerTest, EverySubscriberOfARouteGetsEveryOutputAndNoOtherRouteDoes) {
  log::CaptureSink logs;
  const RouteKey route = web_route("c1");
  RouteKey with_actor = route;
  with_actor.actor_id = "u1";
  RouteKey with_topic = route;
  with_topic.topic_id = "t1";
  auto first = attach(route, "a");
  auto second = attach(route, "b");
  auto other_chat = attach(web_route("c2"), "a");
  auto other_kind = attach(web_route("c1", "tui"), "a");
  auto actor = attach(with_actor, "a");
  auto topic = attach(with_topic, "a");

  apply(text(route, "one"));
  apply(permission(route, "p1"));
  apply(text(route, "two"));
  apply(text(web_route("nobody"), "lost"));

  const Lines expected{"text one", R"(permission p1 {"title":"run"})", "text two"};
  EXPECT_EQ(drain(first), expected);
  EXPECT_EQ(drain(second), expected);
  for (auto* queue : {&other_chat, &other_kind, &actor, &topic}) EXPECT_EQ(drain(*queue), Lines{});
  EXPECT_TRUE(logs.contains("[WebChannelManager] dispatch_output route=web:c1 subscribers=2"));
  EXPECT_TRUE(logs.contains("[WebChannelManager] dispatch_output route=web:nobody subscribers=0"));
}

// A connection that attaches during a turn gets the open requests and then the turn status
// before any new output; answered or ended requests are not shown again.
TEST_F(WebChannelManagerTest, LateSubscriberGetsOpenPermissionsAndTurnStatusFirst) {
  const RouteKey route = web_route("c1");
  apply(turn(route, true));
  apply(permission(route, "p1", "first"));
  apply(permission(route, "p2"));
  apply(permission(route, "p1", "again"));  // the same id replaces the earlier request
  apply(permission(web_route("c2"), "p9"));

  auto late = attach(route, "late");
  apply(text(route, "after"));
  Lines seen = drain(late);
  ASSERT_EQ(seen.size(), 4u);
  // The replay order of open requests is not defined.
  std::sort(seen.begin(), seen.begin() + 2);
  EXPECT_EQ(seen, (Lines{R"(permission p1 {"title":"again"})", R"(permission p2 {"title":"run"})",
                         "turn active", "text after"}));

  // An answered request is gone for everyone: only the first answer takes it.
  EXPECT_TRUE(run(manager_.take_permission_request(route, "p1")));
  EXPECT_FALSE(run(manager_.take_permission_request(route, "p1")));
  EXPECT_FALSE(run(manager_.take_permission_request(route, "p9")));  // another route's request
  auto reconnected = attach(route, "late");
  EXPECT_EQ(drain(reconnected), (Lines{R"(permission p2 {"title":"run"})", "turn active"}));
  EXPECT_EQ(drain(late), Lines{});  // the replaced sender got nothing more

  // The end of the turn drops what was still open; a later subscriber sees only the status.
  apply(turn(route, false));
  auto after_turn = attach(route, "third");
  EXPECT_EQ(drain(after_turn), (Lines{"turn idle"}));
  EXPECT_FALSE(run(manager_.take_permission_request(route, "p2")));
  EXPECT_TRUE(run(manager_.take_permission_request(web_route("c2"), "p9")));
}

// A connection that stops reading (its queue's reader gone) neither blocks nor hides anything
// from the others; it stays subscribed until it unsubscribes.
TEST_F(WebChannelManagerTest, ASubscriberThatGoesAwayDoesNotBlockOthers) {
  const RouteKey route = web_route("c1");
  auto staying = attach(route, "stay");
  { auto gone = attach(route, "gone"); }
  apply(permission(route, "p1"));
  for (int i = 0; i < 3; ++i) apply(text(route, std::to_string(i)));
  EXPECT_EQ(drain(staying),
            (Lines{R"(permission p1 {"title":"run"})", "text 0", "text 1", "text 2"}));

  // Replaying to a closed queue is skipped as well.
  { auto gone_again = attach(route, "gone"); }
  EXPECT_TRUE(run(manager_.has_subscribers(route)));
  run(manager_.unsubscribe(route, "gone"));
  run(manager_.unsubscribe(route, "never-there"));
  EXPECT_TRUE(run(manager_.has_subscribers(route)));
  run(manager_.unsubscribe(route, "stay"));
  EXPECT_FALSE(run(manager_.has_subscribers(route)));
  apply(text(route, "unheard"));
  EXPECT_EQ(drain(staying), Lines{});
}

TEST_F(WebChannelManagerTest, ReplacingASubscriberClosesTheEarlierQueue) {
  const RouteKey route = web_route("c1");
  auto older = attach(route, "conn");
  auto newer = attach(route, "conn");
  apply(text(route, "hi"));
  EXPECT_EQ(drain(newer), (Lines{"text hi"}));
  auto closed = runtime_.block_on(older.recv());
  EXPECT_FALSE(closed.has_value());
}

// The session a route shows follows SessionReady once its agent is known; the lookups answer
// from it, and reset_route forgets all of it but keeps the subscribers.
TEST_F(WebChannelManagerTest, SessionsFollowSessionReadyOfRoutesWithAnAgent) {
  const RouteKey route = web_route("c1");
  const RouteKey without_agent = web_route("c2");
  auto queue = attach(route, "a");
  apply(ready(route, "s0"));  // no agent yet: nothing is recorded
  EXPECT_FALSE(run(manager_.has_session(route)));

  run(manager_.set_route_agent(route, "codex"));
  apply(ready(route, "s1"));
  apply(ready(without_agent, "s1"));
  apply(turn(route, true));
  EXPECT_EQ(run(manager_.session_id(route)), std::optional<std::string>("s1"));
  EXPECT_EQ(run(manager_.find_route_for_session("codex", "s1")), std::optional<RouteKey>(route));
  EXPECT_EQ(run(manager_.find_route_for_session("claude", "s1")), std::nullopt);
  EXPECT_TRUE(run(manager_.is_session_active("codex", "s1")));
  EXPECT_FALSE(run(manager_.is_session_active("codex", "s2")));
  EXPECT_FALSE(run(manager_.session_id(without_agent)).has_value());

  run(manager_.reset_route(route));
  EXPECT_FALSE(run(manager_.session_id(route)).has_value());
  EXPECT_FALSE(run(manager_.is_turn_active(route)));
  EXPECT_FALSE(run(manager_.is_session_active("codex", "s1")));
  EXPECT_TRUE(run(manager_.has_subscribers(route)));
  apply(ready(route, "s3"));  // the agent was forgotten too
  EXPECT_FALSE(run(manager_.has_session(route)));
}

// A user's message is echoed at once into the session the route shows, or held until the next
// SessionReady (after that event, in order); the end of a turn drops what is held.
TEST_F(WebChannelManagerTest, UserMessagesAreEchoedIntoTheirSession) {
  const RouteKey route = web_route("c1");
  auto queue = attach(route, "a");
  const Json hello{{"type", "text"}, {"text", "hello"}};
  const Json link{{"type", "resource_link"}, {"name", "a.png"}};

  // No session yet: held, then flushed after the SessionReady, even without a known agent.
  run(manager_.record_user_message(route, "m1", {hello, link}, false));
  run(manager_.record_user_message(route, "m2", {}, false));  // nothing to echo
  EXPECT_EQ(drain(queue), Lines{});
  apply(ready(route, "s1"));
  EXPECT_EQ(
      drain(queue),
      (Lines{
          "ready s1",
          R"(echo {"sessionId":"s1","update":{"sessionUpdate":"user_message_chunk","messageId":"m1","content":{"type":"text","text":"hello"}}})",
          R"(echo {"sessionId":"s1","update":{"sessionUpdate":"user_message_chunk","messageId":"m1","content":{"type":"resource_link","name":"a.png"}}})"}));
  EXPECT_FALSE(run(manager_.has_session(route)));

  // With a session: at once, unless the message waits for a new session.
  run(manager_.set_route_agent(route, "codex"));
  apply(ready(route, "s1"));
  drain(queue);
  run(manager_.record_user_message(route, "m3", {hello}, false));
  EXPECT_EQ(
      drain(queue),
      (Lines{
          R"(echo {"sessionId":"s1","update":{"sessionUpdate":"user_message_chunk","messageId":"m3","content":{"type":"text","text":"hello"}}})"}));
  run(manager_.record_user_message(route, "m4", {hello}, true));
  EXPECT_EQ(drain(queue), Lines{});
  apply(turn(route, false));  // dropped: the next session echoes nothing held
  apply(ready(route, "s2"));
  EXPECT_EQ(drain(queue), (Lines{"turn idle", "ready s2"}));
}

// submit echoes the message and hands it to the ingress as a message event; once the ingress
// stops reading it says so.
TEST_F(WebChannelManagerTest, SubmitHandsTheMessageToTheIngress) {
  auto [events, inbox] = rt::unbounded_channel<IngressEvent>();
  const WebChannelManager manager = WebChannelManager::start(runtime_.executor(), events);
  const RouteKey route = web_route("c1");
  auto [sender, queue] = rt::unbounded_channel<ChannelOutput>();
  run(manager.subscribe(route, "a", sender));
  run(manager.set_route_agent(route, "codex"));
  run(manager.apply_output(ready(route, "s1")));
  drain(queue);

  ChannelInput input{route, "m1", "hello", {}, std::nullopt};
  EXPECT_TRUE(run(manager.submit(input, {Json{{"type", "text"}, {"text", "hello"}}}, false)));
  EXPECT_EQ(drain(queue).size(), 1u);
  auto event = inbox.try_recv();
  ASSERT_TRUE(event.has_value());
  auto* message = std::get_if<IngressEvent::Message>(&event->kind);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->input->route, route);
  EXPECT_EQ(message->input->target, "m1");
  EXPECT_EQ(message->input->text, "hello");
  EXPECT_FALSE(message->fallback_text.has_value());

  inbox.close();
  EXPECT_FALSE(run(manager.submit(input, {}, false)));
  EXPECT_FALSE(run(manager_.submit(input, {}, false)));  // a manager without an ingress queue
}

}  // namespace
}  // namespace qb::channels::transport_websocket
