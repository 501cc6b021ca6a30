// Test label: concurrent

#include "core/channels/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/channels/key_pair.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace qb::channels {
namespace {

// Takes the channel kind, the instance id and the chat id, and leaves the two optional parts
// empty.
RouteKey route(std::string kind, std::string instance, std::string chat) {
  return RouteKey{std::move(kind), std::move(instance), std::move(chat), std::nullopt,
                  std::nullopt};
}

ChannelOutput text_for(const RouteKey& r, std::string text) {
  return ChannelOutput{ChannelOutput::SystemText{RouteTarget{r, std::nullopt}, std::move(text)}};
}

// The body has no options; the host routes a permission output by its route and id and does not
// look into the body.
ChannelOutput permission_for(const RouteKey& r, std::string request_id) {
  return ChannelOutput{ChannelOutput::PermissionRequest{RouteTarget{r, std::string("msg-1")},
                                                        std::move(request_id), Json::object()}};
}

// The texts of the system texts and the kinds of the other items a bridge queue holds now.
std::vector<std::string> drain(rt::Receiver<StdioBridgeItem>& queue) {
  std::vector<std::string> items;
  // Takes what is there without waiting, so a test calls flush() first; otherwise outputs the
  // owner has not routed yet would be missed.
  while (auto item = queue.try_recv()) {
    if (auto* out = std::get_if<StdioBridgeItem::Output>(&item->kind)) {
      const auto* text = std::get_if<ChannelOutput::SystemText>(&out->output.kind);
      items.push_back(text != nullptr ? text->text : "output");
    } else {
      items.push_back("barrier");
    }
  }
  return items;
}

// The same for a web queue, which carries plain outputs and no barriers.
std::vector<std::string> drain(rt::Receiver<ChannelOutput>& queue) {
  std::vector<std::string> items;
  while (auto output = queue.try_recv()) {
    const auto* text = std::get_if<ChannelOutput::SystemText>(&output->kind);
    items.push_back(text != nullptr ? text->text : "output");
  }
  return items;
}

// Runs a real owner task on its own runtime. Tests post commands and then call flush(), which asks
// about an id no test registers: the answer is an error nobody reads, but it comes only after the
// earlier commands were applied.
class PluginHostTest : public ::testing::Test {
 protected:
  // Stops the runtime while the fixture's members, the host handle included, still exist.
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // A round trip through the host: every command posted before it has been applied.
  void flush() { (void)run(host_.resolve_permission("flush", "flush", Json())); }

  // The warn events of the host captured so far, with the field `key` of each.
  std::vector<std::pair<std::string, std::string>> warnings(const log::CaptureSink& logs,
                                                            std::string_view key) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& record : logs.records()) {
      if (record.level != log::Level::Warn || record.target != "common::channels::plugin_host")
        continue;
      // Declared per record, so a record without the wanted field yields an empty value and not
      // the one of the record before.
      std::string event, value;
      for (const auto& field : record.fields) {
        if (field.key == "event") event = field.value;
        if (field.key == key) value = field.value;
      }
      found.emplace_back(event, value);
    }
    return found;
  }

  // Must stay ahead of host_, whose initializer needs this runtime's executor.
  rt::Runtime runtime_;
  PluginHost host_ = PluginHost::start(runtime_.executor());
};

TEST(ChannelOutputRoute, EveryKindNamesTheRouteItWasBuiltWith) {
  // The instance differs from the kind and both optional parts are set, so a route that lost or
  // swapped a part would not compare equal.
  const RouteKey r{"demo", "demo-2", "42", std::string("actor"), std::string("topic")};
  const RouteTarget t{r, std::string("m1")};
  const ChannelOutput outputs[] = {
      {ChannelOutput::ThreadReply{t, {}}},
      {ChannelOutput::RawAcp{r, Json::object()}},
      {ChannelOutput::SystemText{t, "hi"}},
      {ChannelOutput::AgentReady{t, "Codex", ""}},
      {ChannelOutput::SessionReady{t, "s1"}},
      {ChannelOutput::SessionInfo{t, {}}},
      {ChannelOutput::SessionMode{r, Json()}},
      {ChannelOutput::CommandMenu{r, Json::array(), Json::array()}},
      {ChannelOutput::TurnStatus{r, true}},
      {ChannelOutput::PermissionRequest{t, "p1", Json::object()}},
      {ChannelOutput::ReplayStart{r, "s1"}},
      {ChannelOutput::ReplayDone{r, "s1"}},
      {ChannelOutput::MultiAgentTurn{r, {}, {}}},
      {ChannelOutput::SubagentStatus{r, {}}},
      {ChannelOutput::SubagentAcpNotification{r, {}, Json::object()}},
  };
  // Ties the list to the variant: a new kind of output fails here until it is added above.
  ASSERT_EQ(std::size(outputs), std::variant_size_v<decltype(ChannelOutput::kind)>);
  for (const auto& output : outputs) {
    EXPECT_EQ(output.route(), r) << output.kind.index();
  }
  // The text form keeps only the channel kind and the chat id.
  EXPECT_EQ(key_pair::to_string(r), "demo:42");
  // The separator stays even with an empty kind and chat id, and the instance "x" does not show.
  EXPECT_EQ(key_pair::to_string(route("", "x", "")), ":");
}

// Outputs go by channel instance id alone, in the order they were sent; an instance without a
// runtime loses its output with a warning that lists the known instances.
TEST_F(PluginHostTest, OutputsReachTheRuntimeOfTheirChannelInstanceInOrder) {
  // Created before the first output so that the warnings of the owner task are captured.
  log::CaptureSink logs;
  auto [web_sender, web_queue] = rt::unbounded_channel<ChannelOutput>();
  // Both names share one sender, so outputs for "web" and "tui" end up in the same queue and their
  // relative order can be checked.
  register_internal_channel(host_, "web", web_sender);
  register_internal_channel(host_, "tui", web_sender);
  auto plugin = host_.commands().register_acp_generation("wecom-1");

  ASSERT_TRUE(host_.send_output(text_for(route("wecom", "wecom-1", "a"), "one")));
  // Kind and instance disagree on purpose: this "web" route names instance "wecom-1" and must
  // reach the plugin, while the "wecom" route of the next output names "web" and must reach the
  // web queue.
  send_system_text(host_, RouteTarget{route("web", "wecom-1", "b"), std::nullopt}, "two");
  host_.send_output(text_for(route("wecom", "web", "c"), "three"));
  host_.send_output(text_for(route("tui", "tui", "d"), "four"));
  // No runtime is registered as "wecom-2", although "wecom-1" has the same kind.
  host_.send_output(text_for(route("wecom", "wecom-2", "e"), "lost"));
  flush();

  EXPECT_EQ(drain(plugin.output), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(drain(web_queue), (std::vector<std::string>{"three", "four"}));
  // The ids are expected in sorted order, not in the order of registration, which began with
  // "web".
  EXPECT_EQ(warnings(logs, "known"), (std::vector<std::pair<std::string, std::string>>{
                                         {"no_runtime_for_route", R"(["tui","web","wecom-1"])"}}));
  EXPECT_EQ(
      warnings(logs, "route"),
      (std::vector<std::pair<std::string, std::string>>{{"no_runtime_for_route", "wecom:e"}}));
}

TEST_F(PluginHostTest, ClosedRuntimeQueuesFailWithTheirTexts) {
  log::CaptureSink logs;
  {
    // The reading end dies with this block while the registered runtime keeps its copy of the
    // sender, so the host still finds the runtime but cannot queue to it.
    auto [web_sender, web_queue] = rt::unbounded_channel<ChannelOutput>();
    register_internal_channel(host_, "web", web_sender);
  }
  {
    auto plugin = host_.commands().register_acp_generation("qq");  // its queue's reader goes
  }
  host_.send_output(text_for(route("web", "web", "a"), "x"));
  host_.send_output(text_for(route("qq", "qq", "b"), "y"));
  flush();
  // The event is send_output_failed and not no_runtime_for_route: both runtimes are still in the
  // table, and the error tells which kind of queue was closed.
  EXPECT_EQ(warnings(logs, "error"),
            (std::vector<std::pair<std::string, std::string>>{
                {"send_output_failed", "failed to deliver websocket output: channel closed"},
                {"send_output_failed",
                 "failed to enqueue realtime output for ACP plugin bridge: channel closed"}}));
  // This is the websocket runtime's own Info line, written besides the host's warning.
  EXPECT_TRUE(logs.contains("[web] failed to deliver websocket output: channel closed"));
}

TEST_F(PluginHostTest, PermissionAnswersComeFromTheRequestsOwnChannelsOnce) {
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  // The guard has to live through the checks; dropping it would withdraw the request and change
  // the errors below.
  auto guard = host_.register_permission("p1", {"qq", "wecom"}, std::move(responder));

  // A refused answer must not use the request up: "wecom" can still answer it right after.
  auto foreign = run(host_.resolve_permission("p1", "web", Json{{"outcome", "web"}}));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "permission request belongs to a different channel");

  auto first = run(host_.resolve_permission("p1", "wecom", Json{{"outcome", "allow"}}));
  EXPECT_TRUE(first.has_value());
  // "qq" was one of the request's channels too, so the refusal comes from the request being
  // answered already and not from the channel.
  auto second = run(host_.resolve_permission("p1", "qq", Json{{"outcome", "deny"}}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "permission request is no longer pending");
  // The requester gets the accepted answer unchanged, neither the foreign one nor the late one.
  EXPECT_EQ(run(answer.recv()).value(), (Json{{"outcome", "allow"}}));

  // A requester that stopped waiting: the request is gone all the same.
  {
    auto [gone_responder, gone_answer] = rt::oneshot<PermissionAnswer>();
    // Keeps the request registered during the late answer, so that its error comes from the
    // missing receiver and not from a withdrawal.
    auto kept = host_.register_permission("p2", {"qq"}, std::move(gone_responder));
    { auto dropped = std::move(gone_answer); }
    auto late = run(host_.resolve_permission("p2", "qq", Json::object()));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "permission requester is no longer listening");
  }
  EXPECT_EQ(run(host_.resolve_permission("p2", "qq", Json::object())).error(),
            "permission request is no longer pending");
}

// A request shown on a channel that cannot take it loses that channel; with none left it is
// dropped and its requester stops waiting.
TEST_F(PluginHostTest, PermissionRequestOnDeadChannelsIsDropped) {
  // Only "qq" gets a runtime; "wecom" is named by the request but cannot take it.
  auto plugin = host_.commands().register_acp_generation("qq");
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  auto guard = host_.register_permission("p1", {"qq", "wecom"}, std::move(responder));

  host_.send_output(permission_for(route("wecom", "wecom", "1"), "p1"));  // no runtime
  flush();
  // The wording matters: "belongs to a different channel" shows that the request is still pending,
  // now for "qq" alone.
  EXPECT_EQ(run(host_.resolve_permission("p1", "wecom", Json::object())).error(),
            "permission request belongs to a different channel");

  { auto reader = std::move(plugin.output); }  // the plugin died
  // The runtime is still registered but its queue has no reader, so the send fails and takes the
  // request's last channel.
  host_.send_output(permission_for(route("qq", "qq", "1"), "p1"));
  // The host has dropped the responder, so the receive ends empty. No flush is needed, since the
  // receive itself waits for that.
  EXPECT_FALSE(run(answer.recv()).has_value());
  EXPECT_EQ(run(host_.resolve_permission("p1", "qq", Json::object())).error(),
            "permission request is no longer pending");
}

TEST_F(PluginHostTest, DroppingTheRegistrationWithdrawsTheRequest) {
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  // Held in an optional so that the guard can be destroyed at a chosen point with reset().
  std::optional<PermissionRegistration> guard =
      host_.register_permission("p1", {"qq"}, std::move(responder));
  // The optional still contains the moved-from guard afterwards, so the reset below really runs
  // its destructor.
  PermissionRegistration moved = std::move(*guard);
  guard.reset();  // a moved-from guard withdraws nothing
  flush();
  // Asking from a foreign channel probes without using the request up: this error means it is
  // still pending, while a withdrawn one would be reported as no longer pending.
  EXPECT_EQ(run(host_.resolve_permission("p1", "web", Json::object())).error(),
            "permission request belongs to a different channel");
  { auto done = std::move(moved); }
  // Destroying the guard that took over the registration removes the request, and with it the
  // responder.
  EXPECT_FALSE(run(answer.recv()).has_value());
}

// A barrier is answered once the forwarder reaches it, after the outputs queued before it; a
// restarted plugin's old bridge neither passes a barrier on the new queue nor removes it.
TEST_F(PluginHostTest, OutputBarriersFollowTheOutputsOfTheirOwnQueue) {
  // Keeps both the runtime handle and the reading end of this first registration; the handle is
  // used again below, once it is out of date.
  auto old_generation = host_.commands().register_acp_generation("qq");
  host_.send_output(text_for(route("qq", "qq", "1"), "before"));
  auto [barrier_reply, barrier] = rt::oneshot<HostReply>();
  // Posted as a raw command so that the reply's receiver stays here while the loop below acts as
  // the forwarder.
  host_.commands().post(
      PluginHostCommand::OutputBarrier{"qq", old_generation.runtime, std::move(barrier_reply)});
  host_.send_output(text_for(route("qq", "qq", "1"), "after"));
  flush();

  std::vector<std::string> seen;
  while (auto item = old_generation.output.try_recv()) {
    // Answering on reaching the item is the forwarder's part; the barrier's waiter gets its reply
    // from this send.
    if (auto* b = std::get_if<StdioBridgeItem::Barrier>(&item->kind)) {
      seen.push_back("barrier");
      (void)std::move(b->reply).send({});
    } else {
      seen.push_back(std::get<ChannelOutput::SystemText>(
                         std::get<StdioBridgeItem::Output>(item->kind).output.kind)
                         .text);
    }
  }
  // The barrier keeps its place between the outputs: "after" was sent later and must not overtake
  // it.
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "barrier", "after"}));
  EXPECT_TRUE(run(barrier.recv()).value().has_value());

  // A second registration under the same id replaces the runtime, as happens when a plugin
  // restarts.
  auto new_generation = host_.commands().register_acp_generation("qq");
  // The caller passes the runtime it means, which is how the host can tell the old bridge from the
  // one now registered.
  auto stale = run(host_.output_barrier("qq", old_generation.runtime));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "ACP plugin runtime changed before the output barrier");
  // Naming the old runtime must leave the new one in place; the output sent next proves it by
  // arriving.
  host_.commands().unregister_acp_runtime("qq", old_generation.runtime);
  host_.send_output(text_for(route("qq", "qq", "1"), "new"));
  flush();
  EXPECT_EQ(drain(new_generation.output), (std::vector<std::string>{"new"}));

  { auto reader = std::move(new_generation.output); }
  // The runtime matches this time, but its queue has no reader. The caller gets an error instead
  // of a wait that would never end.
  auto closed = run(host_.output_barrier("qq", new_generation.runtime));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "ACP plugin output forwarder is closed");
}

TEST_F(PluginHostTest, ShutdownEmptiesTheTablesAndTheHostGoesOn) {
  log::CaptureSink logs;
  auto [web_sender, web_queue] = rt::unbounded_channel<ChannelOutput>();
  register_internal_channel(host_, "web", web_sender);
  auto [responder, answer] = rt::oneshot<PermissionAnswer>();
  // Still alive during the shutdown, so the request goes because the tables are emptied and not
  // because its guard was dropped.
  auto guard = host_.register_permission("p1", {"web"}, std::move(responder));

  run(host_.shutdown());
  EXPECT_FALSE(run(answer.recv()).has_value());
  // That this is answered with an error of the tables, and not with the text of an ended host,
  // shows the owner still running.
  EXPECT_EQ(run(host_.resolve_permission("p1", "web", Json::object())).error(),
            "permission request is no longer pending");
  host_.send_output(text_for(route("web", "web", "1"), "x"));
  flush();
  EXPECT_TRUE(drain(web_queue).empty());
  // An empty list of known channels confirms that the "web" runtime was removed as well.
  EXPECT_EQ(warnings(logs, "known"),
            (std::vector<std::pair<std::string, std::string>>{{"no_runtime_for_route", "[]"}}));
}

// Once the host has ended, posting returns normally and delivers nothing; waits get the
// host's fixed text.
// Answers owed through any copy of the handle are waited for together, until the last guard
// goes, and never longer than the limit.
TEST_F(PluginHostTest, AnswersAreGivenWhenTheLastOwedOneIs) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(run(host_.answers_given(10s)));  // none owed: at once
  // Answers are owed and waited for through both handles below, which works only because copies
  // share one count.
  const PluginHost copy = host_;
  auto first = copy.owe_answer();
  auto second = host_.owe_answer();
  EXPECT_FALSE(run(host_.answers_given(50ms)));
  // Started while two answers are owed, and has to stay pending while the count goes from 2 to 1.
  auto waiting = runtime_.spawn(copy.answers_given(10s));
  first.reset();
  EXPECT_FALSE(run(host_.answers_given(50ms)));
  second.reset();
  // The timeout keeps a wait that never finishes from hanging the test. The result is nested: the
  // outer value says the time sufficed, the inner one that the task was joined, and the last is
  // the bool itself.
  auto given = run(rt::with_timeout(10s, waiting.join()));
  ASSERT_TRUE(given.has_value() && given->has_value());
  EXPECT_TRUE(**given);
  EXPECT_TRUE(run(host_.answers_given(10s)));
}

// After the owed answers, each filed connection is asked to drain within what is left of the
// limit; one that does not drain makes the answers not given, and a withdrawn one is not asked.
TEST_F(PluginHostTest, AnswersAreGivenOnceEveryFiledConnectionHasDrained) {
  using namespace std::chrono_literals;
  // Shared with the drain functions, which are filed in the host and record here the limit each
  // call was given.
  auto limits = std::make_shared<std::vector<rt::Duration>>();
  const auto drain = [limits](bool drains) {
    // The inner lambda is a coroutine that reads its captures through the function object, so that
    // object must outlive the wait. answers_given keeps its own copies for this.
    return [limits, drains](rt::Duration limit) -> boost::asio::awaitable<bool> {
      limits->push_back(limit);
      co_return drains;
    };
  };
  auto draining = host_.add_drain(drain(true));
  auto stuck = host_.add_drain(drain(false));
  {
    auto owed = host_.owe_answer();
    // Times out in the first phase, so neither drain may have recorded a limit yet.
    EXPECT_FALSE(run(host_.answers_given(50ms)));
    EXPECT_TRUE(limits->empty());  // not asked while an answer is owed
  }
  EXPECT_FALSE(run(host_.answers_given(10s)));
  // Both were asked, although one of them reports failure.
  ASSERT_EQ(limits->size(), 2u);
  // With nothing owed, nearly the full 10 s is left. The lower bound of 9 s allows for the time
  // that passed before each call.
  for (const auto limit : *limits) EXPECT_TRUE(limit > 9s && limit <= 10s);
  // Dropping the guard withdraws the failing connection, so the next round asks only the other one
  // and succeeds.
  stuck.reset();
  limits->clear();
  EXPECT_TRUE(run(host_.answers_given(10s)));
  EXPECT_EQ(limits->size(), 1u);
}

TEST(PluginHostEnded, PostsAreDroppedAndWaitsFail) {
  // No owner task is started here; destroying the receiver below stands for the end of the host.
  auto [host, commands] = PluginHost::channel();
  auto [web_sender, web_queue] = rt::unbounded_channel<ChannelOutput>();
  // Posted while the queue is still open but never applied, so the web queue must stay empty to
  // the end.
  register_internal_channel(host, "web", web_sender);
  { auto ended = std::move(commands); }
  EXPECT_TRUE(host.is_closed());
  // Returns false to the caller, while send_system_text after it gives no sign of the loss.
  EXPECT_FALSE(host.send_output(text_for(route("web", "web", "1"), "x")));
  send_system_text(host, RouteTarget{route("web", "web", "1"), std::nullopt}, "y");
  EXPECT_TRUE(drain(web_queue).empty());

  // Needed only to drive the awaitables; the host has no task on it.
  rt::Runtime runtime;
  // The null runtime is never looked at, because the queue refuses the command.
  auto barrier = runtime.block_on(host.output_barrier("qq", nullptr));
  ASSERT_FALSE(barrier.has_value());
  EXPECT_EQ(barrier.error(), "plugin host must outlive its handle");
  runtime.block_on(host.shutdown());  // returns at once
}

}  // namespace
}  // namespace qb::channels
