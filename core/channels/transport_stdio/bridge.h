#pragma once

// The stdio plugin bridge: serves a channel plugin process's standard streams as an ACP
// connection (the program on the agent side) for the life of one process generation, with the
// output forwarder that turns the instance's channel output into qb/ notifications.
//
// One output that cannot be handed to the plugin is logged and skipped; the channel never goes
// mute while its connection lives. A connection that can no longer send ends the generation
// with an error, so that the supervisor starts the plugin anew.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/channels/launch_spec.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_stdio/forwarder.h"
#include "core/process/supervisor/types.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/util/mutex.h"

namespace qb::channels::transport_stdio::bridge {

// Makes the instance's output queue and files it with the plugin host at once; the registration
// is withdrawn when the bridge is dropped. One bridge per process generation.
std::unique_ptr<process::supervisor::ChildBridge> make_stdio_plugin_bridge(
    ChannelLaunchSpec spec, IngressEventSender ingress_events,
    prompt::ingress::PromptIngressHandle ingress, PluginHost host);

// Permission exchanges run beside the forwarder; they end with the bridge.
class TaskSet {
 public:
  void add(rt::JoinHandle<void> task) EXCLUDES(mu_);
  // Waits for every task, aborting those still running after `grace`.
  boost::asio::awaitable<void> join_all(rt::Duration grace) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::vector<rt::JoinHandle<void>> tasks_ GUARDED_BY(mu_);
};

// Drains the output queue in order: answers barriers, hands each output to the plugin (a
// permission request on a task of its own in `tasks`), logs and skips an output that fails.
// Ends when the queue is closed and empty (success), or with the error of a send that found the
// connection closed.
boost::asio::awaitable<std::expected<void, std::string>> run_forwarder(
    std::shared_ptr<forwarder::PluginConnection> connection, std::string label,
    rt::Receiver<StdioBridgeItem> queue, PluginHost host, std::shared_ptr<TaskSet> tasks);

}  // namespace qb::channels::transport_stdio::bridge
