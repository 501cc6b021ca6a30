/*
 * Builds the parts of the channel start-up in the order they depend on each other, feeds queued
 * events to the prompt ingress, and stops the parts again. Events enter through the sender held by
 * the plugin host and the monitor and leave through the receiver that the caller passes to the
 * loop. Stopping runs strictly one step after another, each with a time limit, and a step that
 * overruns is logged and passed over.
 */
#include "core/channels/monitor/start_ingress.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/rt/broadcast.h"
#include "core/rt/time.h"

namespace qb::channels::monitor {

namespace asio = boost::asio;

ChannelStartup start_ingress(const asio::any_io_executor& ex,
                             std::shared_ptr<workspace::manager::WorkspaceManager> manager,
                             MonitorOptions options) {
  // The local sender goes away on return, so the queue stays open only through the copies handed
  // out below.
  auto [events_tx, events_rx] = rt::unbounded_channel<IngressEvent>();
  auto host = PluginHost::start(ex, events_tx);
  auto ingress = prompt::ingress::start(ex, std::move(manager), host);
  // Nobody listens yet: the status streams subscribe through the monitor's handle.
  auto [changes, unused] = rt::broadcast_channel<std::monostate>(kChangeCapacity);
  auto monitor = spawn(ex, ingress, events_tx, host, changes, std::move(options));
  (void)host.set_heartbeat_sink(monitor);
  // The host is moved only now, after the ingress and the monitor have been given it and its sink
  // is set.
  return ChannelStartup{.plugin_host = std::move(host),
                        .ingress = std::move(ingress),
                        .monitor = std::move(monitor),
                        .ingress_events = std::move(events_rx)};
}

// Both parameters are taken by value, so the coroutine keeps them for as long as it is suspended.
asio::awaitable<void> run_ingress_loop(rt::Receiver<IngressEvent> events,
                                       prompt::ingress::PromptIngressHandle ingress) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    prompt::ingress::submit_event(ingress, std::move(*event));
  }
}

// `channels` is held by reference, so the caller must keep it alive until this coroutine has
// finished.
asio::awaitable<void> stop_channels(const ChannelStartup& channels,
                                    std::chrono::milliseconds owner_limit) {
  // An owner_limit of 3 s gives the lanes 3 s; one of 60 s still gives them only 10 s.
  const auto lane_limit = std::min<std::chrono::milliseconds>(owner_limit, kIngressStopLimit);
  auto lanes = rt::with_timeout(lane_limit, prompt::ingress::shutdown(channels.ingress));
  const auto stopped = co_await std::move(lanes);
  if (!stopped)
    log::write(log::Level::Warn, "common::channels::monitor",
               "prompt ingress lanes still running at stop; going on");
  // This wait has its own limit and ignores owner_limit. It must precede the monitor's shutdown,
  // which ends the processes the answers go to.
  auto answers = channels.plugin_host.answers_given(kAnswerStopLimit);
  if (!co_await std::move(answers))
    log::write(log::Level::Warn, "common::channels::monitor",
               "prompt answers still owed to channel plugins at stop; going on");
  auto plugins = rt::with_timeout(owner_limit, channels.monitor->shutdown());
  if (!co_await std::move(plugins))
    log::write(log::Level::Warn, "common::channels::monitor",
               "channels monitor did not answer its stop in time; going on");
  auto host = rt::with_timeout(owner_limit, channels.plugin_host.shutdown());
  if (!co_await std::move(host))
    log::write(log::Level::Warn, "common::channels::monitor",
               "plugin host did not answer its stop in time; going on");
}

}  // namespace qb::channels::monitor
