// Test label: concurrent

// A channel plugin as a real node child: the SDK-based fake plugin runs under a supervisor of the
// test's own, and each generation is served by the stdio plugin bridge with the plugin host, the
// prompt ingress and a workspace manager whose threads run the SDK-based fake agent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_stdio/bridge.h"
#include "core/channels/transport_stdio/inbound.h"
#include "core/log/log.h"
#include "core/process/supervisor/supervisor.h"
#include "core/rt/runtime.h"
#include "core/testing/processes.h"
#include "tests/integration/channel_plugin_fixture.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using channels::ChannelOutput;
using channels::RouteTarget;
using json::Json;
namespace ingress = channels::prompt::ingress;

class ChannelStdioPlugin : public ChannelPluginTest {
 protected:
  void SetUp() override {
    ChannelPluginTest::SetUp();
    auto [events, events_rx] = rt::unbounded_channel<channels::IngressEvent>();
    events_ = events;
    host_.emplace(channels::PluginHost::start(runtime_.executor(), events));
    ingress_ = ingress::start(runtime_.executor(), manager_, *host_);
    // The server's ingress loop; it also notes the route and fallback text of each message.
    runtime_.spawn([](rt::Receiver<channels::IngressEvent> rx, ingress::PromptIngressHandle in,
                      std::shared_ptr<Seen> seen) -> boost::asio::awaitable<void> {
      while (auto event = co_await rx.recv()) {
        if (auto* m = std::get_if<channels::IngressEvent::Message>(&event->kind)) {
          std::lock_guard lock(seen->mu);
          seen->messages.push_back(m->input->route.chat_id + " " + m->input->target + " " +
                                   m->fallback_text.value_or("(none)"));
        }
        ingress::submit_event(in, std::move(*event));
      }
    }(std::move(events_rx), ingress_, seen_));
    host_->set_heartbeat_sink(seen_);
  }

  // What reached the ingress event queue and the heartbeat receiver.
  struct Seen : channels::HeartbeatSink {
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<std::string> heartbeats;
    void heartbeat(const std::string& id) override {
      std::lock_guard lock(mu);
      heartbeats.push_back(id);
    }
    std::size_t heartbeat_count() {
      std::lock_guard lock(mu);
      return heartbeats.size();
    }
  };

  void TearDown() override {
    runtime_.block_on(ingress::shutdown(ingress_));
    ChannelPluginTest::TearDown();
  }

  // Starts the plugin with `script` (and further variables); it ends once the script is done.
  std::uint64_t start_plugin(const std::string& script,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
    channels::ChannelLaunchSpec spec;
    spec.kind = spec.instance_id = spec.actor_id = "demo";
    spec.config = Json{{"allow_from", {"u1"}}};
    spec.topic_routes = true;
    process::supervisor::ChildSpec child;
    child.program = "node";
    child.args = {plugin_script().string()};
    child.cwd = plugin_script().parent_path();
    child.env = {{"FAKE_CHANNEL_RECORD", plugin_record_.string()},
                 {"FAKE_CHANNEL_SCRIPT", script},
                 {"FAKE_CHANNEL_EXIT_AFTER_SCRIPT", "1"}};
    for (auto& e : env) child.env.push_back(std::move(e));
    auto factory = [spec, events = events_, in = ingress_,
                    host = *host_]() -> std::unique_ptr<process::supervisor::ChildBridge> {
      return channels::transport_stdio::bridge::make_stdio_plugin_bridge(spec, events, in, host);
    };
    auto started = runtime_.block_on(
        supervisor_->start("demo", std::move(child), process::supervisor::RestartPolicy::never(),
                           std::move(factory), process::ChildKind::ChannelPlugin));
    EXPECT_TRUE(started.has_value()) << started.error().message();
    return started.value_or(0);
  }

  // Shows an agent's request on the chat; the answer comes on the receiver while the
  // registration lives.
  std::pair<channels::PermissionRegistration, rt::OneshotReceiver<channels::PermissionAnswer>> ask(
      const std::string& id, const Json& request) {
    auto [responder, answer] = rt::oneshot<channels::PermissionAnswer>();
    auto pending = host_->register_permission(id, {"demo"}, std::move(responder));
    host_->send_output(
        {ChannelOutput::PermissionRequest{RouteTarget{route_, std::nullopt}, id, request}});
    return {std::move(pending), std::move(answer)};
  }
  void say(std::string text) {
    host_->send_output({ChannelOutput::SystemText{RouteTarget{route_, std::nullopt}, text}});
  }

  const channels::RouteKey route_{"demo", "demo", "42", std::nullopt, std::nullopt};
  const Json request_ = {
      {"sessionId", "s1"},
      {"toolCall", {{"toolCallId", "c1"}}},
      {"options", {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}}}};
  channels::IngressEventSender events_ = rt::unbounded_channel<channels::IngressEvent>().first;
  std::optional<channels::PluginHost> host_;
  ingress::PromptIngressHandle ingress_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(ChannelStdioPlugin, RefusedSenderOutputAndPermissionRoundTrip) {
  // u2 is not on the allow list; then the plugin waits for what the test sends it.
  start_plugin(R"({"op":"prompt","text":"hello","sender":"u2","messageId":"m9"}
{"op":"await","method":"_qb/thread_reply"}
{"op":"await","method":"_qb/request_permission"}
{"op":"await","method":"_qb/system_text","count":2})");
  ASSERT_TRUE(recorded_soon("initialize"));
  const Json init = recorded("initialize")[0]["response"];
  EXPECT_EQ(init["agentInfo"]["version"], "0.7.25");
  EXPECT_EQ(init["_meta"]["channelInstanceId"], "demo");
  EXPECT_EQ(init["_meta"]["config"], (Json{{"allow_from", {"u1"}}}));

  // The refused sender: one text naming them, before the prompt's answer; nothing ran.
  ASSERT_TRUE(recorded_soon("prompt_answer"));
  EXPECT_EQ(recorded("prompt_answer")[0]["result"], (Json{{"stopReason", "end_turn"}}));
  const auto texts = recorded("notification");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0]["method"], "_qb/system_text");
  EXPECT_EQ(texts[0]["params"]["text"], channels::transport_stdio::refused_sender_text("u2"));
  EXPECT_EQ(texts[0]["params"]["target"]["replyTo"], "m9");
  EXPECT_LT(position("notification"), position("prompt_answer"));
  EXPECT_TRUE(received("session/prompt").empty());

  // A permission request waits for the plugin's choice while later output goes on.
  const Json& request = request_;
  auto [pending, answer] = ask("p1", request);
  const auto reply = channels::ThreadReply::from_notification(
      "w1", "t1", channels::ThreadReplyAgent{"codex", std::nullopt, "s1"},
      Json{{"sessionId", "s1"},
           {"update",
            {{"sessionUpdate", "agent_message_chunk"},
             {"content", {{"type", "text"}, {"text", "hi"}}}}}});
  host_->send_output({ChannelOutput::ThreadReply{RouteTarget{route_, "m1"}, reply}});
  host_->send_output({ChannelOutput::TurnStatus{route_, true}});
  say("done");

  auto chosen = runtime_.block_on(rt::with_timeout(30s, answer.recv()));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ(**chosen, (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  ASSERT_TRUE(recorded_soon("script_done"));
  const auto notes = recorded("notification");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1]["method"], "_qb/thread_reply");
  EXPECT_EQ(notes[1]["params"]["reply"], reply.serialize());
  EXPECT_EQ(notes[1]["params"]["target"], (Json{{"channelInstanceId", "demo"},
                                                {"actorId", "demo"},
                                                {"chatId", "42"},
                                                {"replyTo", "m1"}}));
  EXPECT_EQ(notes[2]["params"]["text"], "done");
  const auto asked = recorded("permission");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["params"]["requestId"], "p1");
  EXPECT_EQ(asked[0]["params"]["request"], request);

  // The plugin has ended: its runtime is gone, so a request shown only there is withdrawn.
  ASSERT_TRUE(all_stopped(runtime_, *supervisor_));
  auto [pending2, answer2] = ask("p2", request);
  auto dropped = runtime_.block_on(rt::with_timeout(10s, answer2.recv()));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->has_value());
  EXPECT_TRUE(no_process_with_env("FAKE_CHANNEL_RECORD=" + plugin_record_.string()));
}

// The road of one prompt: plugin -> ingress -> lane -> thread -> agent -> thread replies -> the
// prompt's answer after the output barrier.
TEST_F(ChannelStdioPlugin, PromptReachesTheAgentAndIsAnsweredAfterItsReplies) {
  start_plugin(R"({"op":"prompt","text":"hello"})");
  ASSERT_TRUE(recorded_soon("script_done"));
  const auto answers = recorded("prompt_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["stopReason"], "end_turn") << json::to_compact(answers[0]);
  const std::string text = replies_text();
  EXPECT_NE(text.find("hello"), std::string::npos);
  EXPECT_NE(text.find(" world"), std::string::npos);
  EXPECT_LT(position("notification", "_qb/thread_reply"), position("prompt_answer"));
  EXPECT_EQ(received("session/prompt").size(), 1u);
  // The thread's agent stays warm after its turn; stopping its host leaves nothing running.
  stop_thread_hosts();
  EXPECT_TRUE(all_stopped(runtime_, *supervisor_));
}

// "/stop" does not queue behind the running turn: it cancels it and is answered, and the chat's
// next prompt runs as usual.
TEST_F(ChannelStdioPlugin, StopOvertakesARunningTurn) {
  start_plugin(R"({"op":"prompt","text":"!wait-cancel","wait":false}
{"op":"await","method":"_qb/thread_reply"}
{"op":"prompt","text":"/stop"}
{"op":"prompt","text":"after"})");
  ASSERT_TRUE(recorded_soon("script_done"));
  ASSERT_TRUE(recorded_soon("prompt_answer", 3));
  EXPECT_EQ(answer_of(0)["result"], (Json{{"stopReason", "cancelled"}})) << answer_of(0).dump();
  EXPECT_TRUE(answer_of(2).contains("result")) << answer_of(2).dump();
  EXPECT_EQ(answer_of(3)["result"], (Json{{"stopReason", "end_turn"}})) << answer_of(3).dump();
  EXPECT_EQ(received("session/cancel").size(), 1u);
  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["prompt"][0]["text"], "after");
  const std::string text = replies_text();
  EXPECT_NE(text.find(" world"), std::string::npos) << text;
  EXPECT_TRUE(no_turn_running());
  stop_thread_hosts();
  EXPECT_TRUE(no_process_left());
}

// A permission request the plugin never answers holds its turn until "/cancel": the turn ends
// cancelled, the agent's request is withdrawn as cancelled, and no turn stays running.
TEST_F(ChannelStdioPlugin, CancelWithdrawsAPermissionThePluginNeverAnswers) {
  const auto id = start_plugin(R"({"op":"prompt","text":"!ask","wait":false}
{"op":"await","method":"_qb/request_permission"}
{"op":"prompt","text":"/cancel"}
{"op":"await","method":"_qb/not_sent"})",
                               {{"FAKE_CHANNEL_PERMISSION", "never"}});
  ASSERT_TRUE(recorded_soon("prompt_answer", 2));
  EXPECT_EQ(answer_of(0)["result"], (Json{{"stopReason", "cancelled"}})) << answer_of(0).dump();
  EXPECT_TRUE(answer_of(2).contains("result")) << answer_of(2).dump();
  ASSERT_TRUE(eventually([&] { return !received("permission/answer").empty(); }, 30s));
  EXPECT_EQ(received("permission/answer")[0], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_TRUE(eventually([&] { return no_turn_running(); }, 30s));
  ASSERT_TRUE(runtime_.block_on(supervisor_->stop(id)).has_value());
  stop_thread_hosts();
  EXPECT_TRUE(no_process_left());
}

// What the plugin sends besides prompts, and the prompts it gets wrong.
TEST_F(ChannelStdioPlugin, CallbacksHeartbeatsAndRefusedMessages) {
  start_plugin(R"({"op":"heartbeat"}
{"op":"callback","data":"/new","messageId":"m3"}
{"op":"callback","data":"/new","context":true,"chat":"43"}
{"op":"callback","data":"/new","sender":"u2"}
{"op":"callback","data":"/new","meta":{"chatId":"41"}}
{"op":"prompt","text":"hi","noMeta":true}
{"op":"prompt","text":"hi","session":"41"}
{"op":"prompt","text":"hi","scope":"group","addressedBy":"command"}
{"op":"prompt"}
{"op":"cancel"}
{"op":"await","method":"_qb/system_text","count":2})",
               {{"FAKE_CHANNEL_HEARTBEAT_MS", "20"}});
  // The scripted heartbeat and those of the timer; then the plugin is let go.
  ASSERT_TRUE(eventually([&] { return seen_->heartbeat_count() >= 3; }, 30s));
  say("bye");
  ASSERT_TRUE(recorded_soon("script_done"));
  {
    // The plugin's timer still beats: read under the lock.
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->heartbeats.front(), "demo");
    EXPECT_EQ(seen_->messages, (std::vector<std::string>{"42 m3 /new", "43 m1 /new"}));
  }
  const Json invalid = {{"code", -32602}, {"message", "Invalid params"}};
  const auto answers = recorded("prompt_answer");
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& answer : answers) EXPECT_EQ(answer["error"], invalid) << answer.dump();
  // The refused callback's sender was told why.
  ASSERT_TRUE(eventually([&] { return !recorded("notification").empty(); }));
  EXPECT_EQ(recorded("notification")[0]["params"]["text"],
            channels::transport_stdio::refused_sender_text("u2"));
}

// Whatever the plugin answers to a permission request, the request is resolved once: with the
// option chosen when it was offered, and as cancelled otherwise.
TEST_F(ChannelStdioPlugin, PermissionAnswersOfThePlugin) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  const std::vector<std::pair<std::string, Json>> cases = {
      {"selected:deny", {{"outcome", {{"outcome", "selected"}, {"optionId", "deny"}}}}},
      {"selected:always", cancelled},
      {"cancelled", cancelled},
      {"error", cancelled},
      {"garbage", cancelled},
  };
  const Json request = {{"sessionId", "s1"},
                        {"toolCall", {{"toolCallId", "c1"}}},
                        {"options",
                         {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                          {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}}}};
  for (const auto& [mode, expected] : cases) {
    std::filesystem::remove(plugin_record_);
    start_plugin(R"({"op":"await","method":"_qb/system_text"})",
                 {{"FAKE_CHANNEL_PERMISSION", mode}});
    ASSERT_TRUE(recorded_soon("initialize")) << mode;
    auto [pending, answer] = ask("p-" + mode, request);
    auto chosen = runtime_.block_on(rt::with_timeout(30s, answer.recv()));
    ASSERT_TRUE(chosen.has_value() && chosen->has_value()) << mode;
    EXPECT_EQ(**chosen, expected) << mode;
    say("bye");
    ASSERT_TRUE(recorded_soon("script_done")) << mode;
    ASSERT_TRUE(all_stopped(runtime_, *supervisor_)) << mode;
  }
}

// A plugin that never answers keeps its request waiting until the plugin is gone, whether it
// ends by itself or the supervisor stops it; the request is then resolved as cancelled.
TEST_F(ChannelStdioPlugin, UnansweredPermissionIsCancelledWhenThePluginGoes) {
  for (const bool stop : {false, true}) {
    std::filesystem::remove(plugin_record_);
    log::CaptureSink logs;
    const auto id = start_plugin(R"({"op":"await","method":"_qb/system_text"}
{"op":"exit","code":0})",
                                 {{"FAKE_CHANNEL_PERMISSION", "never"}});
    ASSERT_TRUE(recorded_soon("initialize")) << stop;
    auto [pending, answer] = ask("p1", request_);
    ASSERT_TRUE(recorded_soon("permission")) << stop;
    if (stop) {
      ASSERT_TRUE(runtime_.block_on(supervisor_->stop(id)).has_value());
    } else {
      say("bye");
    }
    auto ended = runtime_.block_on(rt::with_timeout(30s, answer.recv()));
    ASSERT_TRUE(ended.has_value() && ended->has_value()) << stop;
    EXPECT_EQ(**ended, (Json{{"outcome", {{"outcome", "cancelled"}}}})) << stop;
    EXPECT_TRUE(all_stopped(runtime_, *supervisor_)) << stop;
    const std::string event = stop ? "bridge_cancelled" : "io_exited_clean";
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : logs.records()) {
        for (const auto& f : r.fields)
          if (f.key == "event" && f.value == event) return true;
      }
      return false;
    })) << event;
  }
}

class ChannelStdioPluginBehindAdapter : public ChannelStdioPlugin {
 protected:
  ChannelStdioPluginBehindAdapter() { behind_adapter_ = true; }
};

// The thread's agent runs behind an adapter that dies mid-turn and leaves its own child agent
// running: the turn fails on the route, the whole tree ends, and the next prompt starts exactly
// one new tree.
TEST_F(ChannelStdioPluginBehindAdapter, AdapterThatDiesTakesItsAgentWithIt) {
  start_plugin(R"({"op":"prompt","text":"!slow 60000"})");
  ASSERT_TRUE(recorded_soon("script_done"));
  const Json failed = answer_of(0);
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  // The agent would run another minute on its own.
  EXPECT_TRUE(no_process_with_env(record_env()));
  EXPECT_TRUE(eventually([&] { return no_turn_running(); }, 30s));
  ASSERT_TRUE(all_stopped(runtime_, *supervisor_));

  std::filesystem::remove(plugin_record_);
  start_plugin(R"({"op":"prompt","text":"again"})");
  ASSERT_TRUE(recorded_soon("script_done"));
  EXPECT_EQ(answer_of(0)["result"], (Json{{"stopReason", "end_turn"}})) << answer_of(0).dump();
  EXPECT_EQ(received("initialize").size(), 2u);
  EXPECT_EQ(processes_with_env(record_env()), 2);
  stop_thread_hosts();
  EXPECT_TRUE(no_process_left());
}

}  // namespace
}  // namespace qb::testing
