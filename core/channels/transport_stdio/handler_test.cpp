// Test label: concurrent

#include "core/channels/transport_stdio/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/channels/transport_stdio/inbound.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::channels::transport_stdio::handler {
namespace {

using namespace std::chrono_literals;
using prompt::ingress::LaneInput;
using prompt::ingress::PromptJob;

// Upper bound for each wait, so that a lost job or answer fails the test instead of hanging it.
constexpr auto kDeadline = 10s;

// What reached the ingress, waited for with a deadline.
class FakeIngress {
 public:
  // Set to false to play an ingress that has stopped. Atomic because the test thread writes it
  // while handler coroutines may run on the runtime.
  std::atomic<bool> accept = true;

  // The lambdas hold `this`, so the fake must outlive each handler that was given its port.
  IngressPort port() {
    return IngressPort{
        .dispatch =
            [this](RouteKey route, LaneInput input) {
              std::lock_guard lock(mu_);
              if (!accept) return false;
              // std::get throws for any other kind of input; the handler dispatches nothing but
              // prompt jobs.
              jobs_.emplace_back(std::move(route), std::move(std::get<PromptJob>(input.kind)));
              cv_.notify_all();
              return true;
            },
        .submit_event =
            [this](IngressEvent event) {
              // No notify here: tests read the events after the call that sent them has returned,
              // so nobody waits for one.
              std::lock_guard lock(mu_);
              events_.push_back(std::move(event));
            },
    };
  }

  // The first job, once it has come.
  std::optional<std::pair<RouteKey, PromptJob>> take_job() {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a job that came before this call is found too.
    // The mutex is released during the wait, which lets dispatch add the job.
    if (!cv_.wait_for(lock, kDeadline, [&] { return !jobs_.empty(); })) return std::nullopt;
    auto job = std::move(jobs_.front());
    // A taken job no longer counts in job_count(), which therefore tells how many jobs nobody has
    // taken.
    jobs_.erase(jobs_.begin());
    return job;
  }
  std::size_t job_count() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Routes in the order of arrival; events of other kinds are skipped.
  std::vector<RouteKey> cancels() {
    std::lock_guard lock(mu_);
    std::vector<RouteKey> out;
    for (auto& e : events_)
      if (auto* c = std::get_if<IngressEvent::Cancel>(&e.kind)) out.push_back(c->route);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<RouteKey, PromptJob>> jobs_;
  std::vector<IngressEvent> events_;
};

// The default lets every sender in and keeps topics, so a test passes just the setting it is
// about.
ChannelLaunchSpec spec(Json config = Json{{"allow_from", {"*"}}}, bool topics = true) {
  ChannelLaunchSpec s;
  s.kind = "demo";
  s.instance_id = "demo-1";
  s.actor_id = "demo-1";
  s.config = std::move(config);
  s.topic_routes = topics;
  return s;
}

// A context that is accepted for session "42" unless changed. `changes` overwrites members by
// name: a scope of "group" leaves addressedBy at "dm", which makes a group message that does not
// address the actor.
Json channel_meta(std::string chat = "42", Json changes = Json::object()) {
  Json ctx = {{"channelInstanceId", "demo-1"},
              {"actorId", "demo-1"},
              {"chatId", chat},
              {"topicId", "t1"},
              {"senderId", "u1"},
              {"platformMessageId", "m1"},
              {"scope", "dm"},
              {"addressedBy", "dm"}};
  ctx.update(changes);
  return Json{{"qb.channel", ctx}};
}

// Session and metadata are set apart from each other, so that a test can make them disagree.
Json prompt_params(std::string text, Json meta = channel_meta(), std::string session = "42") {
  return Json{{"sessionId", session},
              {"prompt", Json::array({{{"type", "text"}, {"text", text}}})},
              {"_meta", std::move(meta)}};
}

// What channel_meta() resolves to under spec(). Pass nullopt for a handler that drops topics.
RouteKey route(std::optional<std::string> topic = "t1") {
  return RouteKey{"demo", "demo-1", "42", std::nullopt, std::move(topic)};
}

// Runs the handler with a real plugin host on a real runtime; the ingress is a fake and a task
// plays the plugin's side of the output queue. The test thread may block, since the coroutines run
// elsewhere.
class StdioHandler : public ::testing::Test {
 protected:
  void SetUp() override { make(spec()); }
  // Stops the runtime while the members that its coroutines use still exist.
  void TearDown() override { runtime_.stop(); }

  // A handler over a fresh generation of "demo-1", whose queue a task drains: barriers are
  // answered, the texts of system texts recorded.
  void make(const ChannelLaunchSpec& s) {
    // Calling make() again registers a newer generation under the same id, so barriers of the
    // earlier handler fail from then on. Recorded outputs are not cleared and add up over the
    // calls.
    auto generation = host_.commands().register_acp_generation("demo-1");
    runtime_ptr_ = generation.runtime;
    auto [events, events_rx] = rt::unbounded_channel<IngressEvent>();
    // Keeps the receiving end alive; without it, the handler's callbacks would be dropped.
    events_rx_.emplace(std::move(events_rx));
    handler_ = std::make_shared<StdioChannelHandler>(s, events, ingress_.port(), host_,
                                                     generation.runtime);
    // The task shares ownership of the outputs and uses nothing else of the fixture.
    drainer_ = runtime_.spawn(drain(std::move(generation.output), outputs_));
  }

  struct Outputs {
    std::mutex mu;
    std::vector<std::string> items;
  };
  static boost::asio::awaitable<void> drain(rt::Receiver<StdioBridgeItem> queue,
                                            std::shared_ptr<Outputs> outputs) {
    // Ends when the queue is closed and recv() gives nothing more.
    while (auto item = co_await queue.recv()) {
      std::lock_guard lock(outputs->mu);
      if (auto* barrier = std::get_if<StdioBridgeItem::Barrier>(&item->kind)) {
        // Recorded before the reply is sent. A prompt that has returned has therefore left its
        // "barrier" entry, and tests can read outputs() without waiting.
        outputs->items.push_back("barrier");
        (void)std::move(barrier->reply).send(HostReply{});
      } else {
        const auto& out = std::get<StdioBridgeItem::Output>(item->kind).output;
        const auto* text = std::get_if<ChannelOutput::SystemText>(&out.kind);
        // Outputs that are not system texts are recorded as the bare word "output".
        outputs->items.push_back(text != nullptr ? text->text : "output");
      }
    }
  }
  std::vector<std::string> outputs() {
    std::lock_guard lock(outputs_->mu);
    return outputs_->items;
  }

  rt::JoinHandle<Reply> start_prompt(Json params) {
    // The lambda captures nothing and gets the handler as an argument, so the coroutine frame owns
    // both. A later make() may replace handler_ while this prompt is still running.
    return runtime_.spawn(
        [](std::shared_ptr<StdioChannelHandler> h, Json p) -> boost::asio::awaitable<Reply> {
          co_return co_await h->prompt(std::move(p));
        }(handler_, std::move(params)));
  }
  Reply answer_of(rt::JoinHandle<Reply>& task) {
    auto joined = runtime_.block_on(rt::with_timeout(kDeadline, task.join()));
    // The outer value is missing when the deadline has passed, the inner one when the task ended
    // without a result.
    if (!joined || !*joined) return std::unexpected(acp::AcpError::internal("test: no answer"));
    return std::move(**joined);
  }
  // For prompts that are answered without a lane. One that reaches the fake ingress would wait
  // here until the deadline, as nobody sends its reply; use start_prompt() and take_job() for
  // those.
  Reply prompt(Json params) {
    auto task = start_prompt(std::move(params));
    return answer_of(task);
  }

  // Declared first and so destroyed last: the host below is started on its executor.
  rt::Runtime runtime_;
  PluginHost host_ = PluginHost::start(runtime_.executor());
  FakeIngress ingress_;
  std::shared_ptr<Outputs> outputs_ = std::make_shared<Outputs>();
  std::optional<rt::Receiver<IngressEvent>> events_rx_;
  StdioRuntime runtime_ptr_;
  std::shared_ptr<StdioChannelHandler> handler_;
  std::optional<rt::JoinHandle<void>> drainer_;
};

const acp::AcpError kInvalid{acp::kInvalidParams, "Invalid params", std::nullopt};

TEST_F(StdioHandler, InitializeAnnouncesTheInstance) {
  testing::TempDir data("stdio-handler");
  // The cache directory lies below the data directory, so this must be set before initialize() is
  // called.
  testing::ScopedEnv env("QUILLBAY_DATA_DIR", data.path().string());
  auto s = spec(Json{{"allow_from", {"u1"}}});
  // A space and a slash, to show that both are escaped in the directory name: the space becomes +
  // and the slash %2F.
  s.instance_id = "we chat/1";
  s.actor_id = "bot";
  // The generation is still registered as "demo-1". That does not matter here, because
  // initialize() does not use the host.
  make(s);
  // The version is written out here and below, so both places change along with program_version().
  const Json expected_meta = {
      {"channelKind", "demo"},
      {"channelInstanceId", "we chat/1"},
      {"actorId", "bot"},
      {"config", {{"allow_from", {"u1"}}}},
      {"hostVersion", "0.7.25"},
      {"cacheDir", (data.path() / ".cache/channels/instance-we+chat%2F1").string()}};
  for (int protocol : {1, 7}) {
    const Json response = handler_->initialize(Json{{"protocolVersion", protocol}});
    EXPECT_EQ(response["protocolVersion"], 1);
    EXPECT_EQ(response["authMethods"], Json::array());
    EXPECT_EQ(response["agentInfo"],
              (Json{{"name", "quillbay-host"}, {"title", "Quillbay"}, {"version", "0.7.25"}}));
    EXPECT_EQ(response["agentCapabilities"]["loadSession"], false);
    EXPECT_EQ(response["_meta"], expected_meta);
  }
}

TEST_F(StdioHandler, RefusedPromptsAreInvalidParams) {
  log::CaptureSink logs;
  Json no_content = prompt_params("hi");
  no_content["prompt"] = Json::array();
  struct Case {
    Json params;
    std::string warning;  // the error of the one warning; empty for none
  };
  // In order: no channel metadata, chat 41 against session 42, a group message that does not
  // address the actor, and an empty prompt. The last passes the route check and fails after it,
  // hence no warning.
  const std::vector<Case> cases = {
      {prompt_params("hi", Json{{"other", 1}}), "missing qb.channel metadata"},
      {prompt_params("hi", channel_meta("41")), "qb.channel chatId must match the ACP sessionId"},
      {prompt_params("hi", channel_meta("42", {{"scope", "group"}})),
       "group prompts must explicitly address the actor"},
      {no_content, ""},
  };
  for (const auto& c : cases) {
    // The sink collects over all cases; records from this index on belong to the current one.
    const std::size_t before = logs.records().size();
    EXPECT_EQ(prompt(c.params), Reply(std::unexpected(kInvalid))) << c.warning;
    const auto records = logs.records();
    std::vector<std::string> warnings;
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].level != log::Level::Warn) continue;
      EXPECT_EQ(records[i].message, "rejected channel prompt metadata");
      for (const auto& f : records[i].fields)
        if (f.key == "error") warnings.push_back(f.value);
    }
    // Comparing whole lists also catches a warning that is written twice, or one where none is
    // due.
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  EXPECT_EQ(ingress_.job_count(), 0u);
}

// Plays the lane by hand: takes the job, queues an output, then answers, and checks that the
// plugin side saw the output ahead of the barrier.
TEST_F(StdioHandler, PromptRunsOnItsLaneAndIsAnsweredAfterTheBarrier) {
  auto task = start_prompt(prompt_params("hello"));
  auto job = ingress_.take_job();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->first, route());
  // The platformMessageId of the context, which the handler hands on as the job's target.
  EXPECT_EQ(job->second.target, std::optional<std::string>("m1"));
  EXPECT_EQ(job->second.content, (Json::array({{{"type", "text"}, {"text", "hello"}}})));
  // The turn's reply is queued before the lane answers; the plugin gets it first.
  host_.send_output({ChannelOutput::SystemText{RouteTarget{route(), std::nullopt}, "reply"}});
  (void)std::move(job->second.reply).send(Json{{"stopReason", "cancelled"}});
  // The handler's own default is end_turn, so "cancelled" proves that the lane's answer was passed
  // on.
  EXPECT_EQ(answer_of(task), Reply(Json{{"stopReason", "cancelled"}}));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"reply", "barrier"}));
}

TEST_F(StdioHandler, IngressThatCannotAnswer) {
  // The job dropped unanswered.
  auto task = start_prompt(prompt_params("hello"));
  // The temporary holding the job dies at the end of this statement, and its reply end with it,
  // unsent.
  ASSERT_TRUE(ingress_.take_job().has_value());
  EXPECT_EQ(answer_of(task),
            Reply(std::unexpected(acp::AcpError::internal("conversation route stopped"))));
  // The ingress gone.
  ingress_.accept = false;
  EXPECT_EQ(prompt(prompt_params("hello")),
            Reply(std::unexpected(acp::AcpError{-32000, "conversation route stopped", {}})));
}

TEST_F(StdioHandler, CancelCommandsCancelTheRouteInsteadOfRunning) {
  for (const char* text : {"/stop", "/cancel"}) {
    EXPECT_EQ(prompt(prompt_params(text)), Reply(Json{{"stopReason", "end_turn"}})) << text;
  }
  // The command may follow other blocks; the blocks after it are not looked at.
  Json params = prompt_params("see");
  params["prompt"].push_back({{"type", "text"}, {"text", "/stop"}});
  params["prompt"].push_back({{"type", "image"}});
  EXPECT_EQ(prompt(params), Reply(Json{{"stopReason", "end_turn"}}));
  // One each from "/stop", "/cancel" and the mixed prompt.
  EXPECT_EQ(ingress_.cancels().size(), 3u);
  EXPECT_EQ(ingress_.cancels().front(), route());
  // Read before the next prompt starts, since that one does reach the ingress.
  EXPECT_EQ(ingress_.job_count(), 0u);
  // Letter case matters: this one is an ordinary prompt.
  auto task = start_prompt(prompt_params("/Stop"));
  auto job = ingress_.take_job();
  ASSERT_TRUE(job.has_value());
  (void)std::move(job->second.reply).send(Json{{"stopReason", "end_turn"}});
  EXPECT_TRUE(answer_of(task).has_value());
}

TEST_F(StdioHandler, RefusedSenderGetsOneTextAndNothingRuns) {
  // The context names sender u1, who is not on this list.
  make(spec(Json{{"allow_from", {"u9"}}}));
  for (const char* text : {"hello", "/stop", "/new"}) {
    EXPECT_EQ(prompt(prompt_params(text)), Reply(Json{{"stopReason", "end_turn"}}));
  }
  EXPECT_EQ(ingress_.job_count(), 0u);
  EXPECT_TRUE(ingress_.cancels().empty());
  const auto items = outputs();
  // Three prompts with a refusal text and a barrier each. "/stop" is among them: a refused
  // sender's cancel command gets the text like any other prompt.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], transport_stdio::refused_sender_text("u1"));
  EXPECT_EQ(items[1], "barrier");
  // No allow list at all: nobody is let in.
  make(spec(Json::object()));
  // An empty configuration has no allow_from, which lets nobody in, unlike a list that holds "*".
  EXPECT_EQ(prompt(prompt_params("hello")), Reply(Json{{"stopReason", "end_turn"}}));
  EXPECT_EQ(ingress_.job_count(), 0u);
}

// The same context with topic t1 is sent to both handlers; with the flag off, the route that
// reaches the ingress has no topic.
TEST_F(StdioHandler, TopicsFollowThePluginsTopicFlag) {
  for (bool topics : {true, false}) {
    make(spec(Json{{"allow_from", {"*"}}}, topics));
    auto task = start_prompt(prompt_params("hello"));
    auto job = ingress_.take_job();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->first, route(topics ? std::optional<std::string>("t1") : std::nullopt));
    (void)std::move(job->second.reply).send(Json{{"stopReason", "end_turn"}});
    EXPECT_TRUE(answer_of(task).has_value());
  }
}

TEST_F(StdioHandler, BarrierOfARestartedPluginFailsThePrompt) {
  log::CaptureSink logs;
  auto task = start_prompt(prompt_params("hello"));
  // Once the job is here, the prompt has passed its checks and has only the lane and the barrier
  // ahead of it. The newer generation must be registered between this and the reply, or the
  // barrier would still find its own generation.
  auto job = ingress_.take_job();
  ASSERT_TRUE(job.has_value());
  // A new generation takes the instance id while the old one's prompt waits.
  auto newer = host_.commands().register_acp_generation("demo-1");
  (void)std::move(job->second.reply).send(Json{{"stopReason", "end_turn"}});
  // The lane answered end_turn, yet the prompt fails: the barrier's error replaces the result.
  EXPECT_EQ(answer_of(task), Reply(std::unexpected(acp::AcpError::internal(
                                 "ACP plugin runtime changed before the output barrier"))));
  EXPECT_TRUE(logs.contains("failed to establish ACP prompt response output barrier"));
}

TEST_F(StdioHandler, CancelNotification) {
  log::CaptureSink logs;
  EXPECT_TRUE(handler_->cancel(Json{{"sessionId", "42"}, {"_meta", channel_meta()}}).has_value());
  EXPECT_EQ(ingress_.cancels(), std::vector<RouteKey>{route()});
  // Session 43 against chat 42 in the metadata.
  EXPECT_EQ(handler_->cancel(Json{{"sessionId", "43"}, {"_meta", channel_meta()}}),
            std::unexpected(kInvalid));
  EXPECT_TRUE(logs.contains("rejected channel cancel metadata"));
  EXPECT_EQ(ingress_.cancels().size(), 1u);
  // A sender who may not use the channel cancels nothing.
  make(spec(Json{{"allow_from", {"u9"}}}));
  EXPECT_EQ(handler_->cancel(Json{{"sessionId", "42"}, {"_meta", channel_meta()}}),
            std::unexpected(kInvalid));
  // Still the one from the first call, as the fake ingress is kept over make().
  EXPECT_EQ(ingress_.cancels().size(), 1u);
}

// Calls the handler directly and reads the event channel that the ingress loop would read.
TEST_F(StdioHandler, CallbacksBecomeMessagesOfTheirRoute) {
  log::CaptureSink logs;
  const Json params = {{"chatId", "42"},
                       {"messageId", "m5"},
                       {"data", "/new"},
                       {"sender", {{"id", "u1"}}},
                       {"context", channel_meta()["qb.channel"]}};
  ASSERT_TRUE(handler_->ext_notification("_qb/callback", params).has_value());
  // No wait is needed: the event is sent before ext_notification() returns.
  auto event = events_rx_->try_recv();
  ASSERT_TRUE(event.has_value());
  auto& message = std::get<IngressEvent::Message>(event->kind);
  EXPECT_EQ(message.input->route, route());
  EXPECT_EQ(message.input->target, "m5");
  EXPECT_EQ(message.input->text, "");
  // The click's data arrives as the fallback text while the input's own text stays empty.
  EXPECT_EQ(message.fallback_text, std::optional<std::string>("/new"));

  // Refused: not an object, no chat id, a chat id of another chat.
  Json other_chat = params;
  other_chat["chatId"] = "41";
  Json no_chat = params;
  no_chat.erase("chatId");
  // The array is treated as an empty object, so it fails for the same reason as no_chat. In
  // other_chat, 41 does not match chat 42 of the context.
  for (const Json& bad : {Json::array({1}), no_chat, other_chat}) {
    EXPECT_EQ(handler_->ext_notification("_qb/callback", bad), std::unexpected(kInvalid));
  }
  // The accepted event was taken above, so an empty channel shows that none of the three was
  // queued.
  EXPECT_FALSE(events_rx_->try_recv().has_value());
  EXPECT_TRUE(logs.contains("rejected channel callback metadata"));
}

TEST_F(StdioHandler, HeartbeatsOtherNotificationsAndRequests) {
  struct Sink : HeartbeatSink {
    std::vector<std::string> beats;
    void heartbeat(const std::string& id) override { beats.push_back(id); }
  };
  auto sink = std::make_shared<Sink>();
  // Without a receiver a heartbeat goes nowhere.
  EXPECT_TRUE(handler_->ext_notification("_qb/heartbeat", Json()).has_value());
  ASSERT_TRUE(host_.set_heartbeat_sink(sink));
  EXPECT_TRUE(handler_->ext_notification("_qb/heartbeat", Json::object()).has_value());
  // One beat, because the first heartbeat came before the sink was set. The id is the handler's
  // own, as the params were empty.
  EXPECT_EQ(sink->beats, std::vector<std::string>{"demo-1"});

  log::CaptureSink logs;
  EXPECT_TRUE(handler_->ext_notification("_qb/typing", Json::object()).has_value());
  EXPECT_TRUE(logs.contains("[demo] unhandled ext_notification: qb/typing"));
  // Called without the underscore, the way handlers() passes it on.
  EXPECT_EQ(handler_->ext_method("qb/anything"),
            (acp::AcpError{acp::kMethodNotFound, "Method not found", std::nullopt}));
}

}  // namespace
}  // namespace qb::channels::transport_stdio::handler
