#pragma once

// The plugin host's tables of channel plugin runtimes and pending permission requests, and the
// posts with which each generation of a stdio channel plugin files its runtime with the host and
// withdraws it again.
//
// The host is one owner task that applies its commands one at a time, in the order of arrival,
// from an unbounded queue; every other task holds the cheap, copyable handle BasicPluginHost and
// posts commands. The posts here never wait for the host: once the host has ended, a posted
// command is destroyed at once (its key copy freed, its runtime reference released) and the
// caller goes on as if it had been posted.
//
// The records that travel through a runtime belong to the channel layer that instantiates the
// host; its `Channel` type names them and routes them:
//   Channel::BridgeItem        what the output queue of one stdio plugin generation carries
//   Channel::WebSocketRuntime  the in-process runtime of a browser or terminal channel
//   Channel::PermissionAnswer  what a permission requester waits for
//   Channel::Output            one message for one chat route
//   Channel::route_output(state, output)   hands one output to the runtime of its channel
//   Channel::barrier_item(reply)           the bridge item that answers an output barrier
//
// A stdio plugin generation:
//   auto generation = host.register_acp_generation(key);     // in the generation's factory
//   ... when its bridge starts running:
//   PluginRuntimeRegistration registration(key, host, generation.runtime);
//   ... its release (bridge finished, or destroyed while running) unregisters that very runtime,
//   then withdraws the key from the pending permission requests.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"

namespace qb::plugins {

// The owner whose fixed texts a call on the handle answers with once the host is gone.
inline constexpr std::string_view kPluginHostOwner = "plugin host";

// Answers of output barriers and permission answers.
inline constexpr std::string_view kForwarderClosed = "ACP plugin output forwarder is closed";
inline constexpr std::string_view kRuntimeChanged =
    "ACP plugin runtime changed before the output barrier";
inline constexpr std::string_view kPermissionNotPending = "permission request is no longer pending";
inline constexpr std::string_view kPermissionOtherChannel =
    "permission request belongs to a different channel";
inline constexpr std::string_view kRequesterGone = "permission requester is no longer listening";

// Success, or the text of what went wrong.
using HostReply = std::expected<void, std::string>;

// One generation of a stdio channel plugin: its key and the sending side of its bridge output
// queue. Runtimes are told apart by identity (the shared object), never by contents.
template <class Channel>
class AcpPluginRuntime {
 public:
  using BridgeItem = typename Channel::BridgeItem;

  AcpPluginRuntime(std::string key, rt::UnboundedSender<BridgeItem> output)
      : key_(std::move(key)), output_(std::move(output)) {}
  AcpPluginRuntime(const AcpPluginRuntime&) = delete;
  AcpPluginRuntime& operator=(const AcpPluginRuntime&) = delete;

  const std::string& key() const { return key_; }
  const rt::UnboundedSender<BridgeItem>& output() const { return output_; }

 private:
  std::string key_;
  rt::UnboundedSender<BridgeItem> output_;
};

template <class Channel>
using SharedAcpRuntime = std::shared_ptr<AcpPluginRuntime<Channel>>;

// A runtime filed with the host: the stdio kind (index 0) or the websocket kind (index 1).
template <class Channel>
using PluginRuntime =
    std::variant<SharedAcpRuntime<Channel>, std::shared_ptr<typename Channel::WebSocketRuntime>>;

template <class Channel>
struct PluginHostCommand {
  // Files the runtime under the key, replacing (and releasing) any runtime filed there before.
  struct RegisterRuntime {
    std::string key;
    PluginRuntime<Channel> runtime;
  };
  // Removes the key's entry only while it is of the stdio kind and holds this very runtime.
  struct UnregisterRuntime {
    std::string key;
    SharedAcpRuntime<Channel> runtime;
  };
  // Answered once every output routed to the key's stdio runtime before it has been taken by
  // that runtime's forwarder; refused when the key holds another runtime (a restarted plugin).
  struct OutputBarrier {
    std::string key;
    SharedAcpRuntime<Channel> runtime;
    rt::OneshotSender<HostReply> reply;
  };
  // One output, routed to the runtime of its route's channel instance.
  struct Output {
    std::unique_ptr<typename Channel::Output> output;
  };
  // A permission request shown on the plugins of `keys`; replaces one pending under the same id.
  struct RegisterPermission {
    std::string request_id;
    std::set<std::string> keys;
    rt::OneshotSender<typename Channel::PermissionAnswer> reply;
  };
  // Drops the pending request (its requester's wait ends without an answer).
  struct RemovePermission {
    std::string request_id;
  };
  // Withdraws the key from every pending request and discards the requests left with no key;
  // their requesters' waits end without an answer.
  struct WithdrawChannel {
    std::string key;
  };
  // A plugin's answer to a pending request shown on its channel `key`.
  struct ResolvePermission {
    std::string request_id;
    std::string key;
    typename Channel::PermissionAnswer answer;
    rt::OneshotSender<HostReply> reply;
  };
  // Drops every runtime and every pending request, then completes; later commands are served
  // with empty tables.
  struct Shutdown {
    rt::OneshotSender<std::monostate> completion;
  };
  using Any =
      std::variant<RegisterRuntime, UnregisterRuntime, OutputBarrier, Output, RegisterPermission,
                   RemovePermission, WithdrawChannel, ResolvePermission, Shutdown>;
};

// The host's state and how it applies each command.
template <class Channel>
struct PluginHostState {
  using Command = PluginHostCommand<Channel>;

  struct PendingPermission {
    std::set<std::string> keys;
    rt::OneshotSender<typename Channel::PermissionAnswer> reply;
  };

  std::map<std::string, PluginRuntime<Channel>, std::less<>> runtimes;
  std::map<std::string, PendingPermission, std::less<>> pending_permissions;

  void apply(typename Command::Any command) {
    std::visit([this](auto& c) { (*this)(c); }, command);
  }

  void operator()(typename Command::RegisterRuntime& c) {
    runtimes.insert_or_assign(std::move(c.key), std::move(c.runtime));
  }
  void operator()(typename Command::UnregisterRuntime& c) {
    const auto it = runtimes.find(c.key);
    if (it == runtimes.end()) return;
    const auto* filed = std::get_if<SharedAcpRuntime<Channel>>(&it->second);
    if (filed != nullptr && *filed == c.runtime) runtimes.erase(it);
  }
  void operator()(typename Command::OutputBarrier& c) {
    const auto it = runtimes.find(c.key);
    const auto* filed = it == runtimes.end() ? nullptr : std::get_if<0>(&it->second);
    if (filed == nullptr || *filed != c.runtime) {
      (void)std::move(c.reply).send(std::unexpected(std::string(kRuntimeChanged)));
      return;
    }
    auto sent = (*filed)->output().send(Channel::barrier_item(std::move(c.reply)));
    if (!sent) {
      // The item comes back with the reply inside it.
      Channel::fail_barrier(std::move(sent.error().value), std::string(kForwarderClosed));
    }
  }
  void operator()(typename Command::Output& c) {
    if (c.output) Channel::route_output(*this, std::move(*c.output));
  }
  void operator()(typename Command::RegisterPermission& c) {
    pending_permissions.insert_or_assign(std::move(c.request_id),
                                         PendingPermission{std::move(c.keys), std::move(c.reply)});
  }
  void operator()(typename Command::RemovePermission& c) {
    const auto it = pending_permissions.find(c.request_id);
    if (it != pending_permissions.end()) pending_permissions.erase(it);
  }
  void operator()(typename Command::WithdrawChannel& c) {
    for (auto it = pending_permissions.begin(); it != pending_permissions.end();) {
      it->second.keys.erase(c.key);
      it = it->second.keys.empty() ? pending_permissions.erase(it) : std::next(it);
    }
  }
  void operator()(typename Command::ResolvePermission& c) {
    (void)std::move(c.reply).send(resolve_permission(c.request_id, c.key, std::move(c.answer)));
  }
  void operator()(typename Command::Shutdown& c) {
    runtimes.clear();
    pending_permissions.clear();
    (void)std::move(c.completion).send(std::monostate{});
  }

  // Removes `key` from the channels of one pending request; a request left without a channel is
  // dropped. A request that is not pending is left alone.
  void withdraw_channel_from(std::string_view request_id, std::string_view key) {
    const auto it = pending_permissions.find(request_id);
    if (it == pending_permissions.end()) return;
    if (const auto k = it->second.keys.find(std::string(key)); k != it->second.keys.end())
      it->second.keys.erase(k);
    if (it->second.keys.empty()) pending_permissions.erase(it);
  }

  // The first answer from a channel the request was shown on wins.
  HostReply resolve_permission(std::string_view request_id, std::string_view key,
                               typename Channel::PermissionAnswer answer) {
    const auto it = pending_permissions.find(request_id);
    if (it == pending_permissions.end()) return std::unexpected(std::string(kPermissionNotPending));
    if (!it->second.keys.contains(std::string(key)))
      return std::unexpected(std::string(kPermissionOtherChannel));
    auto reply = std::move(it->second.reply);
    pending_permissions.erase(it);
    if (!std::move(reply).send(std::move(answer)))
      return std::unexpected(std::string(kRequesterGone));
    return {};
  }
};

// What the factory of a stdio plugin generation gets: the generation's runtime, already posted
// for registration (this is the second reference, for its PluginRuntimeRegistration), and the
// receiving end of its bridge output queue.
template <class Channel>
struct AcpPluginGeneration {
  SharedAcpRuntime<Channel> runtime;
  rt::Receiver<typename Channel::BridgeItem> output;
};

template <class Channel>
class BasicPluginHost {
 public:
  using Command = typename PluginHostCommand<Channel>::Any;

  // A handle and the receiving end of its queue, for the task that runs the host.
  static std::pair<BasicPluginHost, rt::Receiver<Command>> channel() {
    auto [handle, commands] = rt::owner_channel<Command>(rt::OwnerTexts::named(kPluginHostOwner));
    return {BasicPluginHost(std::move(handle)), std::move(commands)};
  }

  // Posts RegisterRuntime with a copy of the key and the stdio runtime handed over.
  void register_acp_runtime(std::string_view key, SharedAcpRuntime<Channel> runtime) const {
    post(typename PluginHostCommand<Channel>::RegisterRuntime{
        std::string(key), PluginRuntime<Channel>(std::in_place_index<0>, std::move(runtime))});
  }

  // Posts UnregisterRuntime with a copy of the key and a new reference to the runtime.
  void unregister_acp_runtime(std::string_view key,
                              const SharedAcpRuntime<Channel>& runtime) const {
    post(typename PluginHostCommand<Channel>::UnregisterRuntime{std::string(key), runtime});
  }

  // Posts WithdrawChannel with a copy of the key.
  void withdraw_channel(std::string_view key) const {
    post(typename PluginHostCommand<Channel>::WithdrawChannel{std::string(key)});
  }

  // A new generation of the plugin `key`: makes its bridge output queue and its runtime, and
  // posts the runtime's registration before anything can travel through the queue.
  AcpPluginGeneration<Channel> register_acp_generation(std::string_view key) const {
    auto [output, bridge] = rt::unbounded_channel<typename Channel::BridgeItem>();
    auto runtime = std::make_shared<AcpPluginRuntime<Channel>>(std::string(key), std::move(output));
    register_acp_runtime(key, runtime);
    return {std::move(runtime), std::move(bridge)};
  }

  // Queues a command without waiting; false (the command destroyed) once the host has ended.
  bool post(Command command) const { return owner_.post(std::move(command)); }

  // True once the host no longer takes commands.
  bool is_closed() const { return owner_.is_closed(); }

 private:
  explicit BasicPluginHost(rt::OwnerHandle<Command> owner) : owner_(std::move(owner)) {}

  rt::OwnerHandle<Command> owner_;
};

// Ties one running generation's runtime to the host. Released exactly once: explicitly, when
// its bridge finishes, or when it is destroyed (a bridge destroyed while running); a moved-from
// registration releases nothing. Releasing posts UnregisterRuntime with its runtime and then
// WithdrawChannel with its key, and lets go of its references.
template <class Channel>
class PluginRuntimeRegistration {
 public:
  PluginRuntimeRegistration(std::string key, BasicPluginHost<Channel> host,
                            SharedAcpRuntime<Channel> runtime)
      : held_(Held{std::move(key), std::move(host), std::move(runtime)}) {}
  PluginRuntimeRegistration(PluginRuntimeRegistration&& other) noexcept
      : held_(std::exchange(other.held_, std::nullopt)) {}
  PluginRuntimeRegistration& operator=(PluginRuntimeRegistration&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, std::nullopt);
    }
    return *this;
  }
  PluginRuntimeRegistration(const PluginRuntimeRegistration&) = delete;
  PluginRuntimeRegistration& operator=(const PluginRuntimeRegistration&) = delete;
  ~PluginRuntimeRegistration() { release(); }

  void release() {
    if (!held_) return;
    auto held = std::exchange(held_, std::nullopt);
    held->host.unregister_acp_runtime(held->key, held->runtime);
    held->host.withdraw_channel(held->key);
  }

 private:
  struct Held {
    std::string key;
    BasicPluginHost<Channel> host;
    SharedAcpRuntime<Channel> runtime;
  };
  std::optional<Held> held_;
};

}  // namespace qb::plugins
