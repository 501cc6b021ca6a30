#pragma once

// The channels monitor: owns the channel plugin instances that run in this server. Each instance
// is handed to the process supervisor, which spawns "node <entry>" in the plugin's folder,
// restarts it after a crash (with back-off) or when its heartbeats stop, and stops it on request;
// for every generation the supervisor asks the monitor's factory for the stdio plugin bridge that
// serves the child's standard streams.
//
// One owner task holds the table of instances and serves the commands one at a time, each to its
// end (supervisor waits included). Everything else holds the shared ChannelMonitorHandle; the
// plugin host keeps only a weak reference (as its heartbeat sink), so the monitor lives while a
// handle does. A unit change notification is broadcast whenever the set of instances or their
// process status may have changed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/channels/launch_spec.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/json/json.h"
#include "core/process/supervisor/supervisor.h"
#include "core/process/supervisor/types.h"
#include "core/rt/broadcast.h"
#include "core/rt/owner.h"

namespace qb::channels::monitor {

using process::supervisor::ChildState;

// "unknown channel instance: <id>"
inline constexpr std::string_view kUnknownInstancePrefix = "unknown channel instance: ";
// Every handle operation once the monitor is gone.
inline constexpr std::string_view kMonitorStoppedText = "channel monitor stopped";

// One listed instance: what the monitor knows of it and the supervisor's status of its process.
struct ChannelRuntime {
  std::string instance_id;
  std::string kind;
  std::string reason;  // the last status reason; empty for none
  std::string version;
  std::optional<std::filesystem::path> plugin_dir;
  ChildState status = ChildState::NotStarted;

  bool operator==(const ChannelRuntime&) const = default;
};

// The wire record of one instance, members in this order: "instance_id", "kind", "version",
// "plugin_dir" (the path as text, ill-formed UTF-8 replaced; null when absent), "status"
// ("not_started", "spawning", "running", "crashed", "stopped") and "reason" (null when empty).
json::Json to_wire(const ChannelRuntime& runtime);

// What every stdio plugin bridge of an instance is made with.
struct BridgeHandles {
  prompt::ingress::PromptIngressHandle ingress;
  IngressEventSender ingress_events;
  PluginHost plugin_host;
};

// Makes the bridge of one process generation.
using BridgeMaker = std::function<std::unique_ptr<process::supervisor::ChildBridge>(
    const ChannelLaunchSpec&, const BridgeHandles&)>;

// The variables a plugin process takes from the program's environment; nothing else of it
// reaches a plugin (no API key or token of the program). Exact names, or a prefix before "*".
const std::vector<std::string>& plugin_env_allow_list();

struct MonitorOptions {
  // The program-wide supervisor when unset.
  std::optional<process::supervisor::ProcessSupervisor> supervisor;
  // A running plugin that sends no heartbeat for longer than this is restarted.
  std::chrono::seconds heartbeat_timeout{90};
  // The first back-off delay after a crash; it doubles with every further crash in a row.
  std::chrono::seconds restart_backoff{5};
  // The stdio plugin bridge when unset.
  BridgeMaker make_bridge;
};

namespace command {
struct Register {
  std::unique_ptr<ChannelLaunchSpec> spec;
  rt::OneshotSender<bool> reply;
};
struct Heartbeat {
  std::string instance_id;
};
struct Stop {
  std::string instance_id;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};
struct Unregister {
  std::string instance_id;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};
struct Restart {
  std::string instance_id;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};
struct Start {
  std::string instance_id;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};
struct List {
  rt::OneshotSender<std::vector<ChannelRuntime>> reply;
};
struct ListInstances {
  rt::OneshotSender<std::vector<std::string>> reply;
};
struct Shutdown {
  rt::OneshotSender<std::monostate> reply;
};
}  // namespace command

using MonitorCommand = std::variant<command::Register, command::Heartbeat, command::Stop,
                                    command::Unregister, command::Restart, command::Start,
                                    command::List, command::ListInstances, command::Shutdown>;

using Changes = rt::BroadcastSender<std::monostate>;

class ChannelMonitorHandle;
using ChannelMonitor = std::shared_ptr<ChannelMonitorHandle>;

// Makes the command queue and the empty table, subscribes to the supervisor's events, and starts
// the owner task and the supervisor-event forwarder on `ex`. The owner ends once every handle is
// gone (the supervised processes stay); the forwarder ends with it.
ChannelMonitor spawn(const boost::asio::any_io_executor& ex,
                     prompt::ingress::PromptIngressHandle ingress,
                     IngressEventSender ingress_events, PluginHost plugin_host, Changes changes,
                     MonitorOptions options = {});

class ChannelMonitorHandle final : public HeartbeatSink {
 public:
  ChannelMonitorHandle(rt::OwnerHandle<MonitorCommand> commands, Changes changes)
      : commands_(std::move(commands)), changes_(std::move(changes)) {}

  // Starts the instance under supervision; false when the monitor refuses it (a duplicate id,
  // an id of the built-in chats, an entry outside the plugin folder, folders that cannot be
  // made) or is gone.
  boost::asio::awaitable<bool> register_instance(ChannelLaunchSpec spec) const;
  // Refreshes the instance's watchdog; never waits, and nothing happens once the monitor is gone.
  void heartbeat(const std::string& channel_instance_id) override;
  // "unknown channel instance: <id>", a supervisor error's text, or "channel monitor stopped".
  boost::asio::awaitable<std::expected<void, std::string>> stop(std::string instance_id) const;
  boost::asio::awaitable<std::expected<void, std::string>> unregister(
      std::string instance_id) const;
  boost::asio::awaitable<std::expected<void, std::string>> restart(std::string instance_id) const;
  boost::asio::awaitable<std::expected<void, std::string>> start(std::string instance_id) const;
  // In the order of the supervisor's snapshot; empty once the monitor is gone.
  boost::asio::awaitable<std::vector<ChannelRuntime>> list() const;
  // In ascending byte order; empty once the monitor is gone.
  boost::asio::awaitable<std::vector<std::string>> list_instances() const;
  // list() as wire records.
  boost::asio::awaitable<std::vector<json::Json>> snapshot() const;
  // Unregisters every instance (the supervisor stops their processes); returns when done, or at
  // once when the monitor is gone.
  boost::asio::awaitable<void> shutdown() const;

  // The change notifications from now on.
  rt::BroadcastReceiver<std::monostate> subscribe() const { return changes_.subscribe(); }

 private:
  // Sends a command that answers a text error; "channel monitor stopped" when it goes unanswered.
  template <class Kind>
  boost::asio::awaitable<std::expected<void, std::string>> text_command(
      std::string instance_id) const;

  rt::OwnerHandle<MonitorCommand> commands_;
  Changes changes_;
};

// Registers an instance whose launch specification was built from the plugin registry and the
// settings: none (the plugin has no member in the settings' "channels") logs
// "[<id>] config=missing channels.<id> — plugin disabled" and gives false; otherwise the
// monitor's answer (false also when it is gone).
boost::asio::awaitable<bool> register_launch_spec(const ChannelMonitor& monitor,
                                                  std::string_view plugin_id,
                                                  std::optional<ChannelLaunchSpec> spec);

// Builds the launch specification of an installed plugin from the current settings (on the
// blocking pool) and registers it. False when the plugin is not configured, when its
// specification is refused (logged with the reason), when the monitor refuses it or is gone.
boost::asio::awaitable<bool> register_channel_plugin(const ChannelMonitor& monitor,
                                                     std::string plugin_id,
                                                     plugins::PluginEntry plugin);

}  // namespace qb::channels::monitor
