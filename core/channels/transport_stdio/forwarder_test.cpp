// Test label: concurrent

#include "core/channels/transport_stdio/forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/channels/transport_stdio/bridge.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "core/testing/eventually.h"

namespace qb::channels::transport_stdio::forwarder {
namespace {

using namespace std::chrono_literals;

// Records what the forwarder sends; answers requests from a script, in order.
class FakeConnection final : public PluginConnection {
 public:
  // Fails for two separate reasons: closed_ is lasting, while failures_ counts down by one per
  // failed call. After fail_next(1) the first call fails and takes the counter to 0, and the
  // second is recorded. A failed message does not enter sent_.
  std::expected<void, acp::AcpError> notify(std::string method, Json params) override {
    std::lock_guard lock(mu_);
    if (closed_ || failures_ > 0) {
      failures_ -= failures_ > 0 ? 1 : 0;
      return std::unexpected(acp::AcpError::internal("failed to send `" + method + "`: gone"));
    }
    sent_.push_back({std::move(method), std::move(params)});
    return {};
  }
  // Records the request before waiting, so a test can see it while it is still unanswered. The
  // lock is confined to its own blocks because a mutex must not stay locked over a co_await, where
  // the coroutine may resume on another thread.
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request(std::string method,
                                                                     Json params) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({method, params});
    }
    // While held, the plugin takes its time to answer.
    auto gate = gate_.subscribe();
    // Waits until the gate holds true. The value is read again after each change, so a change that
    // leaves the gate shut keeps the request waiting; the loop also ends if the gate's sender is
    // gone.
    while (!gate.borrow_and_update()) {
      const bool changed = co_await gate.changed();
      if (!changed) break;
    }
    // The outcome when the script is empty: the same kind of error as for a connection that ended
    // before answering. A test gets it simply by not calling answer().
    std::expected<Json, acp::AcpError> answer =
        std::unexpected(acp::AcpError::never_received(method, "connection closed"));
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    co_return answer;
  }
  bool is_closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The next `n` notifications fail while the connection stays open.
  void fail_next(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  // The gate holds "may answer", the reverse of the argument.
  void hold_requests(bool held) { gate_.send(!held); }
  // Must be called before the request gets past the gate; a request that finds no scripted answer
  // does not wait for one.
  void answer(std::expected<Json, acp::AcpError> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Returns a copy made under the lock, so the caller can go through it while the forwarder goes
  // on sending.
  std::vector<Notification> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  int failures_ = 0;
  // Starts open, so requests are answered at once unless a test holds them.
  rt::WatchSender<bool> gate_ = rt::watch_channel(true).first;
  std::deque<std::expected<Json, acp::AcpError>> answers_;
  std::vector<Notification> sent_;
};

// In log lines this route reads "demo:42", without the instance id "demo-1". Together with the
// label "demo" used below, this lets the tests tell which name a log line was written under.
RouteKey route(std::optional<std::string> actor = std::nullopt,
               std::optional<std::string> topic = std::nullopt) {
  return RouteKey{"demo", "demo-1", "42", std::move(actor), std::move(topic)};
}

RouteTarget target(std::optional<std::string> reply_to = std::nullopt) {
  return RouteTarget{route(), std::move(reply_to)};
}

// Runs forward_output against the fake connection and a real plugin host. TearDown stops the
// runtime while the host and the connection still exist, before the members are destroyed.
class Forwarder : public ::testing::Test {
 protected:
  void TearDown() override { runtime_.stop(); }

  std::expected<void, std::string> forward(ChannelOutput output) {
    // Blocks the test until the output is fully handled, the whole permission exchange included,
    // so results can be checked right after the call.
    return runtime_.block_on(forward_output(std::move(output), connection_, "demo", host_));
  }

  // Declared first because the host below starts on its executor; members are built in this order
  // and destroyed in reverse.
  rt::Runtime runtime_;
  PluginHost host_ = PluginHost::start(runtime_.executor());
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
};

// Covers what is left out and what is kept when empty: an empty topic is written, an empty reply
// id is not, and the actor falls back to the instance id. Comparing the compact text also fixes
// the order of the members.
TEST(RouteTarget, ActorTopicAndReplyTo) {
  EXPECT_EQ(json::to_compact(route_target(route(), std::nullopt)),
            R"({"channelInstanceId":"demo-1","actorId":"demo-1","chatId":"42"})");
  EXPECT_EQ(json::to_compact(route_target(route("bot", ""), std::string())),
            R"({"channelInstanceId":"demo-1","actorId":"bot","chatId":"42","topicId":""})");
  EXPECT_EQ(
      json::to_compact(route_target(route(std::nullopt, "t1"), std::string("m1"))),
      R"({"channelInstanceId":"demo-1","actorId":"demo-1","chatId":"42","topicId":"t1","replyTo":"m1"})");
}

TEST_F(Forwarder, EachKindBecomesItsNotification) {
  // Left without its closing brace on purpose, so that a case can either close the target with "}"
  // or add "replyTo" to it first.
  const std::string t =
      R"("target":{"channelInstanceId":"demo-1","actorId":"demo-1","chatId":"42")";
  launch_sessions::ChannelSessionInfo info;
  info.workspace_id = "w1";
  info.workspace_path = "/w";
  info.thread_id = "t1";
  info.agent = {"codex", "Codex", "", std::nullopt};
  info.session_id = "s1";
  const auto reply = ThreadReply::from_notification(
      "w1", "t1", ThreadReplyAgent{"codex", std::nullopt, "s1"},
      Json{{"sessionId", "s1"}, {"update", {{"sessionUpdate", "agent_message_chunk"}}}});
  struct Case {
    ChannelOutput output;
    std::string method;
    std::string params;
  };
  // The thread reply is given an empty reply id, which must not show up in its target, and it has
  // no "chatId" of its own. The agent's empty version, by contrast, is written out. The nested
  // payloads are compared with their own serialised form, so their layout is not tested here.
  const std::vector<Case> cases = {
      {{ChannelOutput::SystemText{target(), "hi"}},
       "_qb/system_text",
       R"({"chatId":"42",)" + t + R"(},"text":"hi"})"},
      {{ChannelOutput::SystemText{target("m7"), "hi"}},
       "_qb/system_text",
       R"({"chatId":"42",)" + t + R"(,"replyTo":"m7"},"text":"hi"})"},
      {{ChannelOutput::ThreadReply{target(""), reply}},
       "_qb/thread_reply",
       "{" + t + R"(},"reply":)" + json::to_compact(reply.serialize()) + "}"},
      {{ChannelOutput::AgentReady{target(), "codex", ""}},
       "_qb/agent_ready",
       R"({"chatId":"42",)" + t + R"(},"agent":"codex","version":""})"},
      {{ChannelOutput::SessionReady{target(), "s1"}},
       "_qb/session_ready",
       R"({"chatId":"42",)" + t + R"(},"sessionId":"s1"})"},
      {{ChannelOutput::SessionInfo{target(), info}},
       "_qb/session_info",
       R"({"chatId":"42",)" + t + R"(},"info":)" + json::to_compact(info.to_json()) + "}"},
      {{ChannelOutput::SessionMode{route(), Json{{"currentModeId", "code"}}}},
       "_qb/session_mode",
       R"({"chatId":"42",)" + t + R"(},"sessionMode":{"currentModeId":"code"}})"},
      {{ChannelOutput::CommandMenu{route(), Json::array({"/new"}), Json::array()}},
       "_qb/command_menu",
       R"({"chatId":"42",)" + t + R"(},"systemCommands":["/new"],"agentCommands":[]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(forward(c.output).has_value()) << c.method;
  }
  const auto sent = connection_->sent();
  // Must hold before the loop below, which indexes both lists together. The order matches because
  // each output is finished before the next one starts.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].method, cases[i].method);
    EXPECT_EQ(json::to_compact(sent[i].params), cases[i].params) << cases[i].method;
  }
}

// The kinds in the list fall to the generic case of notification_for: success, nothing sent and
// nothing logged. RawAcp is tried after the check for an empty log, because it is also not sent
// but does leave a line.
TEST_F(Forwarder, KindsForTheLocalChatsAreNotSent) {
  log::CaptureSink logs;
  workspace::threads::ThreadAgent agent{};
  const std::vector<ChannelOutput> silent = {
      {ChannelOutput::TurnStatus{route(), true}},
      {ChannelOutput::ReplayStart{route(), "s"}},
      {ChannelOutput::ReplayDone{route(), "s"}},
      {ChannelOutput::MultiAgentTurn{route(), {}, {}}},
      {ChannelOutput::SubagentStatus{route(), agent}},
      {ChannelOutput::SubagentAcpNotification{route(), agent, Json::object()}},
  };
  for (const auto& output : silent) EXPECT_TRUE(forward(output).has_value());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(forward({ChannelOutput::RawAcp{route(), Json::object()}}).has_value());
  EXPECT_TRUE(connection_->sent().empty());
  EXPECT_TRUE(logs.contains(
      "[demo] dropping RawAcp for stdio route=demo:42 because agent responses now use "
      "ThreadReply"));
}

// The bare method comes from the forwarder's log text and the prefixed one from the connection's
// error, so the log line contains both spellings. The returned error is the connection's text
// alone.
TEST_F(Forwarder, ClosedConnectionFailsTheSend) {
  log::CaptureSink logs;
  connection_->close();
  auto sent = forward({ChannelOutput::SystemText{target(), "hi"}});
  EXPECT_EQ(sent, std::unexpected(std::string("failed to send `_qb/system_text`: gone")));
  EXPECT_TRUE(logs.contains(
      "[demo] failed to send ext_notification qb/system_text: failed to send `_qb/system_text`: "
      "gone"));
}

// "extra" is not a member of the request record, so it should be gone from what the plugin
// receives.
const Json kRequest = {{"sessionId", "s1"},
                       {"toolCall", {{"toolCallId", "c1"}, {"title", "Write"}}},
                       {"options",
                        {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                         {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}}},
                       {"extra", 1}};

// Serves both as the plugin's reply and as the expected answer, since a plain valid selection is
// written back unchanged.
Json selected(const char* option) {
  return Json{{"outcome", {{"outcome", "selected"}, {"optionId", option}}}};
}

// A permission request pending on "demo-1"; the answer it gets, or none.
class PermissionExchange : public Forwarder {
 protected:
  // `exchange` is what forward_output returned and `answer` is what the pending request received.
  // They are kept apart because an exchange can succeed while its answer is a cancellation.
  struct Result {
    std::expected<void, std::string> exchange;
    std::optional<Json> answer;
  };

  Result exchange(Json request = kRequest, std::string request_id = "p1") {
    auto [responder, answer] = rt::oneshot<PermissionAnswer>();
    // Registered as "p1" whatever `request_id` says. Passing another id therefore makes the host
    // refuse the answer, which the test of a withdrawn request relies on.
    auto guard = host_.register_permission("p1", {"demo-1"}, std::move(responder));
    Result out{forward({ChannelOutput::PermissionRequest{target("m1"), std::move(request_id),
                                                         std::move(request)}}),
               std::nullopt};
    // The answer is in the host's hands once the exchange is over; a round trip flushes it.
    (void)runtime_.block_on(host_.resolve_permission("flush", "demo-1", Json()));
    // Does not wait: if the host has resolved nothing by now, the answer stays empty, which is a
    // result some tests expect.
    if (auto got = answer.try_recv()) out.answer = std::move(*got);
    return out;
  }
};

// Each case scripts one reply and states both results. Unreadable replies and options that were
// not offered end in a successful exchange with the cancelled answer; the plugin's own error is
// the one case here that also makes the exchange fail.
TEST_F(PermissionExchange, PluginAnswersResolveThePendingRequest) {
  struct Case {
    const char* name;
    std::expected<Json, acp::AcpError> plugin;
    std::expected<void, std::string> exchange;
    Json answer;
  };
  const Json cancelled = cancelled_permission_answer();
  const acp::AcpError refused{-32000, "no", std::nullopt};
  const std::vector<Case> cases = {
      {"selected", selected("allow"), {}, selected("allow")},
      {"selected with meta",
       Json{{"outcome", {{"outcome", "selected"}, {"optionId", "deny"}}}, {"_meta", {{"a", 1}}}},
       {},
       Json{{"outcome", {{"outcome", "selected"}, {"optionId", "deny"}}}, {"_meta", {{"a", 1}}}}},
      {"cancelled", cancelled, {}, cancelled},
      {"option not offered", selected("always"), {}, cancelled},
      {"garbage", Json("yes"), {}, cancelled},
      {"no outcome", Json::object(), {}, cancelled},
      {"unknown outcome", Json{{"outcome", {{"outcome", "maybe"}}}}, {}, cancelled},
      {"error", std::unexpected(refused), std::unexpected(refused.message()), cancelled},
  };
  for (const auto& c : cases) {
    // One scripted answer per exchange keeps the queue in step with the cases.
    connection_->answer(c.plugin);
    const auto result = exchange();
    EXPECT_EQ(result.exchange, c.exchange) << c.name;
    EXPECT_EQ(result.answer, c.answer) << c.name;
  }
  // What the plugin was asked: the target with replyTo, the id and the request written again.
  const auto sent = connection_->sent();
  // Even the cases with unusable replies were asked once each, since the reply is judged only
  // after the request has gone out.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "_qb/request_permission");
  // The expected request is the original without the member that the strict reading drops.
  Json written = kRequest;
  written.erase("extra");
  EXPECT_EQ(sent[0].params, (Json{{"target", route_target(route(), std::string("m1"))},
                                  {"requestId", "p1"},
                                  {"request", written}}));
}

// Two ways to end without a usable answer. A request lacking "sessionId" is never sent and still
// counts as success; one that is sent but gets no reply returns the error. The pending request is
// cancelled in both.
TEST_F(PermissionExchange, FailuresBeforeTheAnswerCancelTheRequest) {
  log::CaptureSink logs;
  Json no_session = kRequest;
  no_session.erase("sessionId");
  auto result = exchange(no_session);
  EXPECT_TRUE(result.exchange.has_value());
  EXPECT_EQ(result.answer, cancelled_permission_answer());
  EXPECT_TRUE(connection_->sent().empty());
  EXPECT_TRUE(
      logs.contains("[demo] failed to parse PermissionRequest payload route=demo:42 "
                    "request_id=p1: missing field `sessionId`"));

  // A connection that ends before the answer: the library's error, a cancelled request.
  result = exchange();
  // The code in brackets comes from message(), which permission_exchange uses for its result.
  EXPECT_EQ(result.exchange,
            std::unexpected(std::string(
                "response to `_qb/request_permission` never received: connection closed (code "
                "-32603)")));
  EXPECT_EQ(result.answer, cancelled_permission_answer());
}

// The host's refusal is logged and does not reach the result, so the exchange still succeeds, and
// "p1", which is what was registered, stays without an answer. The line starts with "[demo-1]" and
// not "[demo]" because the delivery logs under the instance id.
TEST_F(PermissionExchange, AnswerToAWithdrawnRequestIsDropped) {
  log::CaptureSink logs;
  connection_->answer(selected("allow"));
  // Not pending under this id (the turn ended and the request was withdrawn).
  const auto result = exchange(kRequest, "p-gone");
  EXPECT_TRUE(result.exchange.has_value());
  EXPECT_FALSE(result.answer.has_value());
  EXPECT_TRUE(
      logs.contains("[demo-1] PermissionRequest response dropped route=demo:42 "
                    "request_id=p-gone: permission request is no longer pending"));
}

// The loop that drains one plugin's output queue.
class ForwarderLoop : public Forwarder {
 protected:
  // Starts the loop at once, so a test just feeds the queue. The base members it uses are already
  // built when this body runs.
  ForwarderLoop() {
    auto [tx, rx] = rt::unbounded_channel<StdioBridgeItem>();
    queue_.emplace(std::move(tx));
    task_.emplace(runtime_.spawn(bridge::run_forwarder(connection_, "demo", std::move(rx), host_,
                                                       std::make_shared<bridge::TaskSet>())));
  }

  // The result of the send is ignored, because a test may well queue an output after the loop has
  // ended.
  void output(ChannelOutput o) { (void)queue_->send({StdioBridgeItem::Output{std::move(o)}}); }
  rt::OneshotReceiver<HostReply> barrier() {
    auto [reply, answer] = rt::oneshot<HostReply>();
    (void)queue_->send({StdioBridgeItem::Barrier{std::move(reply)}});
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(answer);
  }
  // The barrier's answer: success, its error, or "dropped".
  HostReply passed(rt::OneshotReceiver<HostReply> answer) {
    // Three layers are unwrapped in turn: the time limit, whether the reply end was dropped, and
    // the reply itself. The limit turns a stuck loop into a failed test instead of a hang.
    auto got = runtime_.block_on(rt::with_timeout(10s, answer.recv()));
    if (!got) return std::unexpected(std::string("no answer in time"));
    if (!*got) return std::unexpected(std::string("dropped"));
    return **got;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Messages without a "text" member are listed by their method, so a permission request shows
    // up as "_qb/request_permission".
    for (const auto& n : connection_->sent())
      out.push_back(n.params.contains("text") ? n.params["text"].get<std::string>() : n.method);
    return out;
  }
  ChannelOutput text(std::string t) { return {ChannelOutput::SystemText{target(), std::move(t)}}; }

  // Optional so that a test can destroy the sender with reset() and thereby close the queue.
  std::optional<rt::UnboundedSender<StdioBridgeItem>> queue_;
  std::optional<rt::JoinHandle<std::expected<void, std::string>>> task_;
};

// Once the barrier is answered, the earlier outputs have been handed over, so the sent texts can
// be compared without polling.
TEST_F(ForwarderLoop, BarrierPassesAfterTheOutputsBeforeIt) {
  for (const char* t : {"one", "two", "three"}) output(text(t));
  EXPECT_EQ(passed(barrier()), HostReply{});
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
}

// The connection stays open here, unlike in the closed case, so the failure costs one output and
// the loop goes on to the next text and the barrier.
TEST_F(ForwarderLoop, OneFailedOutputIsSkippedAndTheChannelGoesOn) {
  log::CaptureSink logs;
  connection_->fail_next(1);
  output(text("lost"));
  output(text("kept"));
  EXPECT_EQ(passed(barrier()), HostReply{});
  EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
  bool warned = false;
  for (const auto& r : logs.records()) {
    // Looks at the field values alone, so the test does not depend on the name of the field.
    for (const auto& f : r.fields) warned = warned || f.value == "forward_output_failed";
  }
  EXPECT_TRUE(warned);
}

// The plugin is held back before the request is queued, so the text and the barrier can pass only
// if the request does not block the loop.
TEST_F(ForwarderLoop, PermissionRequestDoesNotHoldBackLaterOutput) {
  connection_->hold_requests(true);
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  auto pending = host_.register_permission("p1", {"demo-1"}, std::move(responder));
  output({ChannelOutput::PermissionRequest{target(), "p1", kRequest}});
  output(text("meanwhile"));
  EXPECT_EQ(passed(barrier()), HostReply{});
  // The request is out and waits; the text after it has gone all the same.
  EXPECT_TRUE(testing::eventually([&] {
    auto t = texts();
    // The request runs on its own task, so either message may be recorded first. Sorting gives a
    // fixed order: "_" comes before "m" in ASCII.
    std::ranges::sort(t);
    return t == std::vector<std::string>{"_qb/request_permission", "meanwhile"};
  }));
  // The answer is scripted before the gate opens. The other way round, the request could find the
  // script empty and report that no answer was received.
  connection_->answer(selected("deny"));
  connection_->hold_requests(false);
  auto chosen = runtime_.block_on(rt::with_timeout(10s, answer.recv()));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ(**chosen, selected("deny"));
}

TEST_F(ForwarderLoop, ClosedConnectionEndsTheForwarder) {
  output(text("sent"));
  // Makes sure the first text has gone out before the connection is closed.
  EXPECT_EQ(passed(barrier()), HostReply{});
  connection_->close();
  output(text("lost"));
  // Queued without waiting for it. Whether it still enters the queue or comes after the loop has
  // ended, its reply end is destroyed, so it reads as "dropped".
  auto waiting = barrier();
  auto ended = runtime_.block_on(rt::with_timeout(10s, task_->join()));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ(**ended, std::unexpected(std::string("failed to send `_qb/system_text`: gone")));
  // The barrier queued behind the failed output is dropped with the queue; nothing more is
  // taken from it.
  EXPECT_EQ(passed(std::move(waiting)), std::unexpected(std::string("dropped")));
  // With the receiving end gone, the queue refuses new items, so the sender can notice that the
  // forwarder has ended.
  EXPECT_FALSE(queue_->send({StdioBridgeItem::Output{text("late")}}).has_value());
}

// Closing the queue does not discard what is in it: "last" is still sent, and then the loop ends
// with success.
TEST_F(ForwarderLoop, ClosedQueueEndsTheForwarder) {
  output(text("last"));
  queue_.reset();
  auto ended = runtime_.block_on(rt::with_timeout(10s, task_->join()));
  // The outer layers are the time limit and the join of the task; the forwarder's own result is
  // inside them and checked next.
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_TRUE(ended->value().has_value());
  EXPECT_EQ(texts(), std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace qb::channels::transport_stdio::forwarder
