#pragma once

// The channel start-up of a server run: the ingress event queue, the plugin host that carries
// its sending end, the prompt ingress, and the channels monitor (the plugin host's heartbeat
// sink). The server then runs the ingress loop over the queue's receiving end and, at its stop,
// stops the three in the order of stop_channels.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/channels/ingress_event.h"
#include "core/channels/monitor/monitor.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/rt/channel.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::monitor {

// The capacity of the monitor's change broadcast.
inline constexpr std::size_t kChangeCapacity = 64;
// How long the stop waits for the ingress's lanes to end before it goes on.
inline constexpr std::chrono::seconds kIngressStopLimit{10};
// How long the stop then waits for the plugins' prompt answers to reach them.
inline constexpr std::chrono::seconds kAnswerStopLimit{2};

struct ChannelStartup {
  PluginHost plugin_host;
  prompt::ingress::PromptIngressHandle ingress;
  ChannelMonitor monitor;
  // The ingress loop's end of the ingress event queue.
  rt::Receiver<IngressEvent> ingress_events;
};

// Makes everything above on `ex`; nothing is started yet (the server registers the plugins).
ChannelStartup start_ingress(const boost::asio::any_io_executor& ex,
                             std::shared_ptr<workspace::manager::WorkspaceManager> manager,
                             MonitorOptions options = {});

// The server's ingress loop: hands every event of the queue to the prompt ingress, until the
// queue is closed (every sender gone).
boost::asio::awaitable<void> run_ingress_loop(rt::Receiver<IngressEvent> events,
                                              prompt::ingress::PromptIngressHandle ingress);

// Stops the channels, first the prompt ingress (new inputs refused, every lane cancelled; waits
// up to kIngressStopLimit for the lanes and then up to kAnswerStopLimit for the plugins' prompt
// answers, so that the last answers and turn states still reach the plugins), then the monitor
// (every plugin process stopped and unregistered), then the plugin host (runtimes and pending
// permission requests dropped). Each owner's reply is awaited at most `owner_limit` (the lanes at
// most the smaller of it and kIngressStopLimit); one that does not answer in time is skipped with
// a warning.
boost::asio::awaitable<void> stop_channels(
    const ChannelStartup& channels, std::chrono::milliseconds owner_limit = kIngressStopLimit);

}  // namespace qb::channels::monitor
