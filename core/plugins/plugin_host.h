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
// host; its `Channel` type names them:
//   Channel::BridgeItem        what the output queue of one stdio plugin generation carries
//   Channel::WebSocketRuntime  the in-process runtime of a browser or terminal channel
//   Channel::PermissionAnswer  what a permission requester waits for
//
// A stdio plugin generation:
//   auto generation = host.register_acp_generation(key);     // in the generation's factory
//   ... when its bridge starts running:
//   PluginRuntimeRegistration registration(key, host, generation.runtime);
//   ... its release (bridge finished, or destroyed while running) unregisters that very runtime,
//   then withdraws the key from the pending permission requests.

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
  // A permission request shown on the plugins of `keys`; replaces one pending under the same id.
  struct AddPendingPermission {
    std::string request_id;
    std::set<std::string> keys;
    rt::OneshotSender<typename Channel::PermissionAnswer> reply;
  };
  // Withdraws the key from every pending request and discards the requests left with no key;
  // their requesters' waits end without an answer.
  struct ForgetRuntimePermissions {
    std::string key;
  };
  using Any = std::variant<RegisterRuntime, UnregisterRuntime, AddPendingPermission,
                           ForgetRuntimePermissions>;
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
  void operator()(typename Command::AddPendingPermission& c) {
    pending_permissions.insert_or_assign(std::move(c.request_id),
                                         PendingPermission{std::move(c.keys), std::move(c.reply)});
  }
  void operator()(typename Command::ForgetRuntimePermissions& c) {
    for (auto it = pending_permissions.begin(); it != pending_permissions.end();) {
      it->second.keys.erase(c.key);
      it = it->second.keys.empty() ? pending_permissions.erase(it) : std::next(it);
    }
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

  // Posts ForgetRuntimePermissions with a copy of the key.
  void forget_runtime_permissions(std::string_view key) const {
    post(typename PluginHostCommand<Channel>::ForgetRuntimePermissions{std::string(key)});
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
// ForgetRuntimePermissions with its key, and lets go of its references.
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
    held->host.forget_runtime_permissions(held->key);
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
