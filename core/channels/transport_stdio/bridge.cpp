/*
 * Runs the connection to one plugin process from start to teardown. Outputs queued by the host are
 * forwarded in order, with permission requests split off into tasks of their own, until the
 * connection closes or a stop is asked for. The generation registered on construction supplies
 * both the queue and the runtime given to the handlers. Teardown has a fixed order: the forwarder,
 * the connection, the permission tasks, the registration. The stop flag and the failure stored by
 * the forwarder then decide the outcome.
 */
#include "core/channels/transport_stdio/bridge.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "core/acp/connection.h"
#include "core/channels/key_pair.h"
#include "core/channels/transport_stdio/handler.h"
#include "core/log/log.h"
#include "core/rt/race.h"
#include "core/rt/task.h"
#include "core/rt/time.h"

namespace qb::channels::transport_stdio::bridge {

namespace asio = boost::asio;
using process::supervisor::BridgeOutcome;

namespace {

constexpr std::string_view kTarget = "common::channels::transport_stdio::bridge";
// How long the permission exchanges of an ended connection get to resolve their requests.
constexpr auto kExchangeGrace = std::chrono::seconds(5);
// How long the messages queued for an ended connection get to be written.
constexpr auto kWriteGrace = std::chrono::seconds(1);

void log_event(log::Level level, const std::string& label, std::string_view event) {
  log::write(level, kTarget, "",
             {{"kind", "channel_plugin"}, {"label", label}, {"event", std::string(event)}});
}

// One output handed to the plugin; a failure is logged with the route.
asio::awaitable<std::expected<void, std::string>> forward_one(
    ChannelOutput output, std::shared_ptr<forwarder::PluginConnection> connection,
    std::string label, PluginHost host) {
  // Taken now because `output` is moved away before a failure can be logged.
  const std::string route = key_pair::to_string(output.route());
  auto forwarding =
      forwarder::forward_output(std::move(output), std::move(connection), label, std::move(host));
  auto forwarded = co_await std::move(forwarding);
  if (!forwarded) {
    log::write(log::Level::Warn, kTarget, "",
               {{"kind", "channel_plugin"},
                {"label", label},
                {"event", "forward_output_failed"},
                {"route", route},
                {"error", forwarded.error()}});
  }
  co_return forwarded;
}

// Takes its arguments by value, since it runs as a task that outlives the loop step that started
// it. The result can be dropped because forward_one has already logged a failure.
asio::awaitable<void> forward_permission(ChannelOutput output,
                                         std::shared_ptr<forwarder::PluginConnection> connection,
                                         std::string label, PluginHost host) {
  (void)co_await forward_one(std::move(output), std::move(connection), std::move(label),
                             std::move(host));
}

asio::awaitable<void> wait_closed(rt::OneshotReceiver<std::monostate> closed) {
  (void)co_await closed.recv();
}

// Ends once the flag is true or its sender has gone.
asio::awaitable<void> wait_stopped(rt::WatchReceiver<bool> stop) {
  // Reading the flag before waiting catches a stop that was set before this coroutine started.
  while (!stop.borrow_and_update()) {
    const bool changed = co_await stop.changed();
    if (!changed) break;
  }
}

// An instance serves a single run, which consumes the queue and the registration made by the
// constructor.
class StdioPluginBridge final : public process::supervisor::ChildBridge {
 public:
  StdioPluginBridge(ChannelLaunchSpec spec, IngressEventSender ingress_events,
                    prompt::ingress::PromptIngressHandle ingress, PluginHost host)
      : spec_(std::move(spec)),
        ingress_events_(std::move(ingress_events)),
        ingress_(std::move(ingress)),
        host_(std::move(host)) {
    auto generation = host_.commands().register_acp_generation(spec_.instance_id);
    runtime_ = generation.runtime;
    queue_.emplace(std::move(generation.output));
    registration_.emplace(spec_.instance_id, host_.commands(), generation.runtime);
  }

  asio::awaitable<BridgeOutcome> run(process::supervisor::ChildIo io,
                                     rt::WatchReceiver<bool> stop) override {
    auto ex = co_await asio::this_coro::executor;
    const std::string label = spec_.kind;
    auto handler = std::make_shared<const handler::StdioChannelHandler>(
        spec_, ingress_events_, handler::IngressPort::of(ingress_), host_, runtime_);

    // The handlers ask whether the connection has ended; it exists only once they are given.
    auto connection_slot = std::make_shared<std::shared_ptr<forwarder::PluginConnection>>();
    // An empty slot counts as ended, so a handler that asks before the slot is filled is told the
    // connection is closed.
    auto handlers = handler::StdioChannelHandler::handlers(handler, [connection_slot] {
      return !*connection_slot || (*connection_slot)->is_closed();
    });
    std::optional<acp::Connection> connection;
    connection.emplace(ex, label + "-plugin-host", std::move(io.stdin_pipe),
                       std::move(io.stdout_pipe), std::move(handlers));
    auto plugin = forwarder::acp_connection(connection->handle());
    *connection_slot = plugin;
    // The stop of the channels waits for the last answers to reach the plugin.
    auto drain = host_.add_drain(
        [handle = connection->handle()](rt::Duration limit) { return handle.drained(limit); });
    auto closed = connection->take_close_signal();

    auto tasks = std::make_shared<TaskSet>();
    // Shared with the forwarder's coroutine, which writes it; it is read only after that task has
    // been joined.
    auto failure = std::make_shared<std::optional<std::string>>();
    // Captures nothing and takes all it needs as parameters, which the coroutine's frame keeps
    // across its suspensions.
    auto forwarding =
        [](auto run, std::shared_ptr<std::optional<std::string>> failure) -> asio::awaitable<void> {
      auto ended = co_await std::move(run);
      if (!ended) *failure = std::move(ended.error());
    };
    auto forwarder_task = rt::spawn(
        ex, forwarding(run_forwarder(plugin, label, std::move(*queue_), host_, tasks), failure));
    queue_.reset();

    // `stop` is moved into the race, so a copy is kept to read the flag again afterwards.
    const rt::WatchReceiver<bool> stop_flag = stop;
    // The forwarder's end is not part of the race: it returns an error only when the connection is
    // closed, and the close signal covers that case.
    auto race =
        co_await rt::race_guarded(wait_closed(std::move(closed)), wait_stopped(std::move(stop)));
    // A stop also ends the plugin's streams; whichever is seen first, a stop is a stop.
    const bool stopped = !race.guard_first || stop_flag.borrow();
    // The join makes sure the forwarder no longer uses the connection or adds permission tasks.
    // Otherwise one could be added after join_all has taken its list, and `failure` could still
    // change.
    forwarder_task.abort();
    (void)co_await forwarder_task.join();
    // Ending the connection fails the permission requests still out; their exchanges resolve
    // them as cancelled before the instance is withdrawn from the host. What is already queued
    // for the plugin (the last prompt answers at a stop) is written first.
    drain.reset();
    co_await connection->close_after_writes(kWriteGrace);
    connection.reset();
    // Joining before the connection is closed could spend the whole five seconds on requests that
    // are still waiting for an answer.
    co_await tasks->join_all(kExchangeGrace);
    registration_.reset();

    // A stored failure outranks the stop: when a send fails on a closed connection and a stop
    // arrives too, the outcome is failed, not cancelled.
    if (*failure) {
      log::write(log::Level::Info, kTarget, "",
                 {{"kind", "channel_plugin"},
                  {"label", label},
                  {"event", "io_terminated"},
                  {"error", **failure}});
      co_return BridgeOutcome::failed(**failure);
    }
    if (!stopped) {
      log_event(log::Level::Info, label, "io_exited_clean");
      co_return BridgeOutcome::finished();
    }
    log_event(log::Level::Info, label, "bridge_cancelled");
    co_return BridgeOutcome::cancelled();
  }

 private:
  ChannelLaunchSpec spec_;
  IngressEventSender ingress_events_;
  prompt::ingress::PromptIngressHandle ingress_;
  PluginHost host_;
  StdioRuntime runtime_;
  // Filled from construction until run hands the receiver to the forwarder.
  std::optional<rt::Receiver<StdioBridgeItem>> queue_;
  // Optional so that run can end the registration at its place in the teardown instead of leaving
  // it to the destructor.
  std::optional<PluginRuntimeRegistration> registration_;
};

}  // namespace

void TaskSet::add(rt::JoinHandle<void> task) {
  util::MutexLock lock(mu_);
  // Clearing out finished tasks on each add keeps the set from growing with every permission
  // request of a long connection.
  std::erase_if(tasks_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

asio::awaitable<void> TaskSet::join_all(rt::Duration grace) {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    util::MutexLock lock(mu_);
    // The list is taken out under the lock so that the lock is not held across the awaits below. A
    // task added after this is not waited for.
    tasks.swap(tasks_);
  }
  // One deadline serves the whole set: with a grace of 5 s and a first task that takes 3 s, the
  // second has 2 s left. Past the deadline the wait is clamped to zero, and a task that does not
  // join in time is aborted.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& task : tasks) {
    const auto left =
        std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero());
    const auto joined = co_await rt::with_timeout(left, task.join());
    if (!joined) task.abort();
  }
}

// Ends without an error when the queue is closed, and with one when an output fails on a closed
// connection.
asio::awaitable<std::expected<void, std::string>> run_forwarder(
    std::shared_ptr<forwarder::PluginConnection> connection, std::string label,
    rt::Receiver<StdioBridgeItem> queue, PluginHost host, std::shared_ptr<TaskSet> tasks) {
  auto ex = co_await asio::this_coro::executor;
  log_event(log::Level::Info, label, "forwarder_started");
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) break;
    // Answered in its place in the queue, so the reply tells that the ordinary outputs ahead of it
    // were forwarded or have failed. Permission requests ahead of it have only been started.
    if (auto* barrier = std::get_if<StdioBridgeItem::Barrier>(&item->kind)) {
      (void)std::move(barrier->reply).send(HostReply{});
      continue;
    }
    auto& output = std::get<StdioBridgeItem::Output>(item->kind).output;
    // Awaiting the exchange here would hold up every output behind it until the request is
    // resolved.
    if (std::holds_alternative<ChannelOutput::PermissionRequest>(output.kind)) {
      tasks->add(rt::spawn(ex, forward_permission(std::move(output), connection, label, host)));
      continue;
    }
    // Awaited before the next item is taken, which keeps the outputs in the order they were
    // queued.
    auto forwarded = co_await forward_one(std::move(output), connection, label, host);
    // A connection that can no longer send ends the generation; any other failure costs only
    // this one output.
    if (!forwarded && connection->is_closed()) co_return std::unexpected(forwarded.error());
  }
  log_event(log::Level::Info, label, "forwarder_ended");
  co_return std::expected<void, std::string>{};
}

// Making the bridge already registers a generation with the host, before run is called.
std::unique_ptr<process::supervisor::ChildBridge> make_stdio_plugin_bridge(
    ChannelLaunchSpec spec, IngressEventSender ingress_events,
    prompt::ingress::PromptIngressHandle ingress, PluginHost host) {
  return std::make_unique<StdioPluginBridge>(std::move(spec), std::move(ingress_events),
                                             std::move(ingress), std::move(host));
}

}  // namespace qb::channels::transport_stdio::bridge
