#pragma once

// The plugin host: the one exit of everything the program says to a chat route. Each
// ChannelOutput goes to the runtime registered for its route's channel instance: the output queue
// of a stdio plugin bridge, or the websocket runtime of the browser and terminal chats ("web",
// "tui"). The host also keeps the permission requests that wait for a channel's answer (a
// plugin can answer only a request shown on its own channel, and only once) and answers output
// barriers in queue order.
//
// One owner task (PluginHost::run) applies the commands one at a time in arrival order from an
// unbounded queue; the tables and the commands are those of plugins::PluginHostState, with the
// channel records of this layer. Nothing the host does waits: both kinds of runtime queue are
// unbounded, so a slow plugin or browser cannot hold the host up.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels/ingress_event.h"
#include "core/channels/output.h"
#include "core/plugins/plugin_host.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "core/util/mutex.h"

namespace qb::channels {

using plugins::HostReply;
using BarrierReply = rt::OneshotSender<HostReply>;
// An ACP RequestPermissionResponse.
using PermissionAnswer = Json;

// What the output queue of one stdio plugin bridge carries: outputs and, between them, the
// barriers its forwarder answers when it reaches them.
struct StdioBridgeItem {
  struct Output {
    ChannelOutput output;
  };
  struct Barrier {
    BarrierReply reply;
  };
  std::variant<Output, Barrier> kind;
};

// The runtime of the browser or terminal chats: puts each output on the web output queue, which
// the web channel transport loop drains. Registered under its channel kind ("web" or "tui").
class WebSocketPluginRuntime {
 public:
  WebSocketPluginRuntime(std::string channel_kind, rt::UnboundedSender<ChannelOutput> sender)
      : channel_kind_(std::move(channel_kind)), sender_(std::move(sender)) {}

  const std::string& channel_kind() const { return channel_kind_; }

  // Queues the output without waiting; "failed to deliver websocket output: channel closed"
  // once the queue's reader is gone (the output is lost).
  std::expected<void, std::string> send_output(ChannelOutput output) const;

 private:
  std::string channel_kind_;
  rt::UnboundedSender<ChannelOutput> sender_;
};

// The channel records of the generic host tables, and how outputs and barriers travel.
struct ChannelTypes {
  using BridgeItem = StdioBridgeItem;
  using WebSocketRuntime = WebSocketPluginRuntime;
  using PermissionAnswer = channels::PermissionAnswer;
  using Output = ChannelOutput;

  // PluginHost::route_output.
  static void route_output(plugins::PluginHostState<ChannelTypes>& state, ChannelOutput output);
  static StdioBridgeItem barrier_item(BarrierReply reply) {
    return StdioBridgeItem{StdioBridgeItem::Barrier{std::move(reply)}};
  }
  // Answers the barrier inside an item that could not be queued.
  static void fail_barrier(StdioBridgeItem item, std::string error);
};

using PluginHostState = plugins::PluginHostState<ChannelTypes>;
using PluginHostCommand = plugins::PluginHostCommand<ChannelTypes>;
using PluginRuntime = plugins::PluginRuntime<ChannelTypes>;
using StdioRuntime = plugins::SharedAcpRuntime<ChannelTypes>;
using PluginRuntimeRegistration = plugins::PluginRuntimeRegistration<ChannelTypes>;

// Hands one output to a runtime without waiting; the failure text when it cannot take it.
std::expected<void, std::string> send_output(const PluginRuntime& runtime, ChannelOutput output);

class PluginHost;

// Receives the heartbeats of channel plugins; the channels monitor is one. The plugin host keeps
// a weak reference to it for the transports that hold the host's handle.
class HeartbeatSink {
 public:
  virtual ~HeartbeatSink() = default;
  // Refreshes the watchdog of one channel instance; never waits.
  virtual void heartbeat(const std::string& channel_instance_id) = 0;
};

// Keeps one permission request pending while it lives: dropping it (however the wait ended)
// sends RemovePermission with the request id. A moved-from guard sends nothing.
class PermissionRegistration {
 public:
  PermissionRegistration(PermissionRegistration&& other) noexcept;
  PermissionRegistration& operator=(PermissionRegistration&& other) noexcept;
  PermissionRegistration(const PermissionRegistration&) = delete;
  PermissionRegistration& operator=(const PermissionRegistration&) = delete;
  ~PermissionRegistration();

 private:
  friend class PluginHost;
  PermissionRegistration(std::string request_id, plugins::BasicPluginHost<ChannelTypes> host);
  void release();

  std::optional<std::pair<std::string, plugins::BasicPluginHost<ChannelTypes>>> held_;
};

// The handle of the plugin host; cheap to copy.
class PluginHost {
 public:
  using Commands = plugins::BasicPluginHost<ChannelTypes>;

  // Makes the command queue and the empty tables and starts the owner task on `ex`. The owner
  // ends once every handle is gone and the queue is empty.
  // `ingress_events` is carried for the transports that hold the handle; the owner uses it not.
  static PluginHost start(const boost::asio::any_io_executor& ex,
                          std::optional<IngressEventSender> ingress_events = std::nullopt);
  // A handle and its queue, for a caller that runs the owner itself.
  static std::pair<PluginHost, rt::Receiver<PluginHostCommand::Any>> channel(
      std::optional<IngressEventSender> ingress_events = std::nullopt);
  // The owner task.
  static boost::asio::awaitable<void> run(rt::Receiver<PluginHostCommand::Any> commands);

  // Queues the output; false (the output dropped) once the host has ended.
  bool send_output(ChannelOutput output) const;

  // Shows a request on `channels` until the returned guard is dropped; the answer arrives on
  // `responder`. Once the host has ended the responder is dropped at once.
  PermissionRegistration register_permission(std::string request_id, std::set<std::string> channels,
                                             rt::OneshotSender<PermissionAnswer> responder) const;

  // The three calls below queue their command when they are made; the awaitable waits for the
  // answer ("plugin host must outlive its handle" once the host has ended).
  //
  // Waits until every output routed to the stdio runtime of `channel` before this call has been
  // taken by its forwarder.
  boost::asio::awaitable<HostReply> output_barrier(std::string channel, StdioRuntime runtime) const;
  // A plugin's answer to a request shown on its channel.
  boost::asio::awaitable<HostReply> resolve_permission(std::string request_id, std::string channel,
                                                       PermissionAnswer answer) const;
  // Drops every runtime and pending request; the host keeps serving with empty tables.
  boost::asio::awaitable<void> shutdown() const;

  // The posts that file and withdraw runtimes.
  const Commands& commands() const { return commands_; }
  bool is_closed() const { return commands_.is_closed(); }

  // The sending end of the ingress event queue, when the host was given one.
  const std::optional<IngressEventSender>& ingress_events() const {
    return extras_->ingress_events;
  }
  // Stores the heartbeat receiver when none is stored yet (shared by every copy of the handle);
  // false when one was already stored.
  bool set_heartbeat_sink(std::weak_ptr<HeartbeatSink> sink) const;
  // Passes a plugin's heartbeat on; nothing happens without a live receiver.
  void heartbeat(const std::string& channel_instance_id) const;

  // Marks one prompt answer as owed to a plugin while the returned guard lives; the transport
  // drops it once the answer is handed to the plugin's connection (shared by every copy of the
  // handle).
  [[nodiscard]] std::shared_ptr<const void> owe_answer() const;
  // Files a plugin connection's wait until what was sent to it has reached the plugin (shared by
  // every copy of the handle) while the returned guard lives.
  using Drain = std::function<boost::asio::awaitable<bool>(rt::Duration limit)>;
  [[nodiscard]] std::shared_ptr<const void> add_drain(Drain drain) const;
  // Waits until no answer is owed to any plugin and then until every filed connection has
  // drained, at most `limit` in all; false when an answer is still owed or a connection did not
  // drain.
  boost::asio::awaitable<bool> answers_given(rt::Duration limit) const;

 private:
  struct Extras {
    std::optional<IngressEventSender> ingress_events;
    mutable util::Mutex mu;
    std::weak_ptr<HeartbeatSink> heartbeat GUARDED_BY(mu);
    bool heartbeat_set GUARDED_BY(mu) = false;
    // The number of prompt answers owed.
    rt::WatchSender<std::size_t> owed GUARDED_BY(mu) = rt::watch_channel<std::size_t>(0).first;
    // The filed connection drains by number.
    std::map<std::uint64_t, Drain> drains GUARDED_BY(mu);
    std::uint64_t next_drain GUARDED_BY(mu) = 0;
  };
  PluginHost(Commands commands, std::optional<IngressEventSender> ingress_events);

  Commands commands_;
  std::shared_ptr<Extras> extras_;
};

// Queues SystemText for the target; nothing happens once the host has ended.
void send_system_text(const PluginHost& host, RouteTarget target, std::string text);

// Files a websocket runtime for `channel_kind` (registered under that same text) that puts
// outputs on `sender`.
void register_internal_channel(const PluginHost& host, std::string channel_kind,
                               rt::UnboundedSender<ChannelOutput> sender);

}  // namespace qb::channels
