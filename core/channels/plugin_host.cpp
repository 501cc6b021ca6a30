/*
 * Carries chat outputs, permission requests and barriers from many callers to one owner coroutine,
 * which applies them to its tables one at a time. Calls on a handle queue a command and, where a
 * reply is wanted, return an awaitable for a one-shot channel whose sender travels inside the
 * command. Outputs are then routed by channel instance id to a stdio bridge queue or a websocket
 * queue. Heartbeats, owed answers and connection drains bypass the command queue: they live in a
 * mutex-guarded block that the copies of a handle share.
 */
#include "core/channels/plugin_host.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/channels/key_pair.h"
#include "core/log/log.h"
#include "core/rt/task.h"

namespace qb::channels {
namespace {

constexpr std::string_view kHostTarget = "common::channels::plugin_host";
constexpr std::string_view kWebSocketTarget = "common::channels::transport_websocket";
constexpr std::string_view kChannelsTarget = "common::channels";
constexpr std::string_view kStdioEnqueueFailed =
    "failed to enqueue realtime output for ACP plugin bridge: ";
constexpr std::string_view kWebSocketFailed = "failed to deliver websocket output: ";

// Gives the registered instance ids as one compact JSON array for the warning, such as ["web"], or
// [] when nothing is registered.
std::string known_channels(const PluginHostState& state) {
  Json known = Json::array();
  for (const auto& [id, runtime] : state.runtimes) known.push_back(id);
  return json::to_compact(known);
}

// The waiting side of a reply whose command could not be queued ends with the host's text.
std::string host_gone_text() {
  return rt::OwnerTexts::named(plugins::kPluginHostOwner).outlive;
}
// Used when the command was queued but its reply sender went away unanswered; host_gone_text
// covers a command the queue refused.
std::string host_dropped_text() {
  return rt::OwnerTexts::named(plugins::kPluginHostOwner).reply;
}

}  // namespace

std::expected<void, std::string> WebSocketPluginRuntime::send_output(ChannelOutput output) const {
  if (log::enabled(log::Level::Info, kWebSocketTarget)) {
    // The route is read here, before the output is moved into the queue.
    log::write(log::Level::Info, kWebSocketTarget,
               "[WebSocketPluginRuntime] send_output channel_kind=" + channel_kind_ +
                   " route=" + key_pair::to_string(output.route()));
  }
  if (!sender_.send(std::move(output))) {
    std::string error = std::string(kWebSocketFailed) + "channel closed";
    // Logged here with the channel kind at Info; route_output logs its own warning from the
    // returned error.
    log::write(log::Level::Info, kWebSocketTarget, "[" + channel_kind_ + "] " + error);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, std::string> send_output(const PluginRuntime& runtime, ChannelOutput output) {
  // The alternatives are picked by index: 1 is the websocket runtime, 0 the stdio one.
  // register_internal_channel builds its runtime with the same index.
  if (const auto* web = std::get_if<1>(&runtime)) return (*web)->send_output(std::move(output));
  const auto& stdio = std::get<0>(runtime);
  if (!stdio->output().send(StdioBridgeItem{StdioBridgeItem::Output{std::move(output)}})) {
    return std::unexpected(std::string(kStdioEnqueueFailed) + "channel closed");
  }
  return {};
}

void ChannelTypes::route_output(PluginHostState& state, ChannelOutput output) {
  // Label and route are copied because the output is moved to the runtime before a failure can be
  // reported. Only the instance id selects the runtime; the channel kind in the route plays no
  // part.
  const std::string label = output.route().channel_instance_id;
  const std::string route = key_pair::to_string(output.route());
  log::write(log::Level::Debug, kHostTarget, "",
             {{"kind", "channel_plugin"},
              {"label", label},
              {"event", "send_output_live"},
              {"route", route}});
  // Kept apart from the output for the same reason: the failure path needs the id after the move.
  std::optional<std::string> permission_request;
  if (const auto* request = std::get_if<ChannelOutput::PermissionRequest>(&output.kind))
    permission_request = request->request_id;

  // An output that did not reach its runtime: a permission request loses this channel.
  const auto undelivered = [&](std::string_view event, std::string_view key, std::string value) {
    // Only this channel is withdrawn, so a request registered for "qq" and "wecom" can still be
    // answered from "qq" after "wecom" fails.
    if (permission_request) state.withdraw_channel_from(*permission_request, label);
    log::write(log::Level::Warn, kHostTarget, "",
               {{"kind", "channel_plugin"},
                {"label", label},
                {"event", std::string(event)},
                {"route", route},
                {std::string(key), std::move(value)}});
  };
  const auto it = state.runtimes.find(label);
  if (it == state.runtimes.end()) {
    undelivered("no_runtime_for_route", "known", known_channels(state));
    return;
  }
  auto sent = channels::send_output(it->second, std::move(output));
  if (!sent) undelivered("send_output_failed", "error", std::move(sent.error()));
}

// An item that carries an output has nobody waiting and is just dropped. The item is taken by
// value because sending uses up the barrier's reply.
void ChannelTypes::fail_barrier(StdioBridgeItem item, std::string error) {
  if (auto* barrier = std::get_if<StdioBridgeItem::Barrier>(&item.kind))
    (void)std::move(barrier->reply).send(std::unexpected(std::move(error)));
}

PermissionRegistration::PermissionRegistration(std::string request_id,
                                               plugins::BasicPluginHost<ChannelTypes> host)
    : held_(std::pair{std::move(request_id), std::move(host)}) {}

// A moved-from optional still holds a value, so a defaulted move would leave the source engaged
// and its destructor would post a second removal. The exchange empties it.
PermissionRegistration::PermissionRegistration(PermissionRegistration&& other) noexcept
    : held_(std::exchange(other.held_, std::nullopt)) {}

PermissionRegistration& PermissionRegistration::operator=(PermissionRegistration&& other) noexcept {
  if (this != &other) {
    // The request held so far is withdrawn before the new one takes its place. The self-check
    // above keeps a self-move from withdrawing the guard's own request.
    release();
    held_ = std::exchange(other.held_, std::nullopt);
  }
  return *this;
}

PermissionRegistration::~PermissionRegistration() {
  release();
}

void PermissionRegistration::release() {
  if (!held_) return;
  // Emptied before the post, so a further release finds nothing and one registration posts one
  // removal.
  auto held = std::exchange(held_, std::nullopt);
  held->second.post(PluginHostCommand::RemovePermission{std::move(held->first)});
}

PluginHost::PluginHost(Commands commands, std::optional<IngressEventSender> ingress_events)
    : commands_(std::move(commands)), extras_(std::make_shared<Extras>()) {
  // Written only here, before any copy of the handle exists, which is why ingress_events() reads
  // it without the mutex.
  extras_->ingress_events = std::move(ingress_events);
}

std::pair<PluginHost, rt::Receiver<PluginHostCommand::Any>> PluginHost::channel(
    std::optional<IngressEventSender> ingress_events) {
  auto [commands, receiver] = Commands::channel();
  return {PluginHost(std::move(commands), std::move(ingress_events)), std::move(receiver)};
}

PluginHost PluginHost::start(const boost::asio::any_io_executor& ex,
                             std::optional<IngressEventSender> ingress_events) {
  auto [host, commands] = channel(std::move(ingress_events));
  rt::spawn(ex, run(std::move(commands)));  // detached
  return host;
}

boost::asio::awaitable<void> PluginHost::run(rt::Receiver<PluginHostCommand::Any> commands) {
  // The tables are a local of this coroutine, so no other task reaches them and they need no lock.
  // They are destroyed with it when recv yields nothing more.
  PluginHostState state;
  while (auto command = co_await commands.recv()) state.apply(std::move(*command));
}

bool PluginHost::set_heartbeat_sink(std::weak_ptr<HeartbeatSink> sink) const {
  util::MutexLock lock(extras_->mu);
  // The flag, not the weak pointer, decides: a sink that has since expired still counts as stored
  // and is not replaced.
  if (extras_->heartbeat_set) return false;
  extras_->heartbeat = std::move(sink);
  extras_->heartbeat_set = true;
  return true;
}

void PluginHost::heartbeat(const std::string& channel_instance_id) const {
  std::shared_ptr<HeartbeatSink> sink;
  {
    util::MutexLock lock(extras_->mu);
    // Taking a strong reference under the mutex keeps the sink alive for the call, which is made
    // after unlocking so that the sink may call back into this handle without a deadlock.
    sink = extras_->heartbeat.lock();
  }
  if (sink) sink->heartbeat(channel_instance_id);
}

std::shared_ptr<const void> PluginHost::owe_answer() const {
  {
    // Reading the count and sending the new one must happen under one lock, or two callers could
    // both turn 0 into 1.
    util::MutexLock lock(extras_->mu);
    (void)extras_->owed.send(extras_->owed.borrow() + 1);
  }
  // The pointer is null, yet shared_ptr still runs its deleter when the last copy goes; testing
  // the guard as a bool therefore says false. It captures the shared block rather than the handle,
  // so a live guard does not keep the command queue open.
  return std::shared_ptr<const void>(nullptr, [extras = extras_](const void*) {
    util::MutexLock lock(extras->mu);
    (void)extras->owed.send(extras->owed.borrow() - 1);
  });
}

std::shared_ptr<const void> PluginHost::add_drain(Drain drain) const {
  std::uint64_t number = 0;
  {
    util::MutexLock lock(extras_->mu);
    // Numbers are not handed out again after a withdrawal, so a guard erases its own entry and not
    // a later one.
    number = extras_->next_drain++;
    extras_->drains.emplace(number, std::move(drain));
  }
  return std::shared_ptr<const void>(nullptr, [extras = extras_, number](const void*) {
    util::MutexLock lock(extras->mu);
    extras->drains.erase(number);
  });
}

boost::asio::awaitable<bool> PluginHost::answers_given(rt::Duration limit) const {
  // One deadline covers both phases. With a limit of 10 s and 3 s spent waiting for owed answers,
  // the first drain is given about 7 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto settled = [](rt::WatchReceiver<std::size_t> owed) -> boost::asio::awaitable<void> {
    // The count is read again after each change, since going from 2 to 1 still leaves an answer
    // owed; only 0 ends the loop.
    while (owed.borrow_and_update() != 0) {
      const bool changed = co_await owed.changed();
      if (!changed) co_return;
    }
  };
  // Only subscribing needs the mutex. Holding it during the wait would block the guards that bring
  // the count down.
  auto owed = [&] {
    util::MutexLock lock(extras_->mu);
    return extras_->owed.subscribe();
  }();
  auto waiting = rt::with_timeout(limit, settled(std::move(owed)));
  // An empty result means the limit ran out while answers were owed; the drains are then not
  // asked.
  if (!co_await std::move(waiting)) co_return false;
  // An answer handed to a connection is still on its way; each connection is waited for in
  // what is left of the limit.
  std::vector<Drain> drains;
  {
    util::MutexLock lock(extras_->mu);
    // The functions are copied so that the mutex is not held across the waits below, and so that a
    // connection withdrawn meanwhile does not destroy a function still in use.
    for (const auto& [number, drain] : extras_->drains) drains.push_back(drain);
  }
  bool all = true;
  for (const auto& drain : drains) {
    // Once the deadline has passed the difference is negative; the floor gives later drains a zero
    // limit, and they are still asked.
    const auto left =
        std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero());
    auto draining = drain(left);
    // A failed drain settles the result but does not end the loop, so the other connections still
    // get their turn.
    if (!co_await std::move(draining)) all = false;
  }
  co_return all;
}

bool PluginHost::send_output(ChannelOutput output) const {
  return commands_.post(
      PluginHostCommand::Output{std::make_unique<ChannelOutput>(std::move(output))});
}

PermissionRegistration PluginHost::register_permission(
    std::string request_id, std::set<std::string> channels,
    rt::OneshotSender<PermissionAnswer> responder) const {
  // The id is copied into the command and then moved into the guard, so both name the same
  // request. Posting before the guard exists puts the registration ahead of its removal in the
  // queue.
  commands_.post(
      PluginHostCommand::RegisterPermission{request_id, std::move(channels), std::move(responder)});
  return PermissionRegistration(std::move(request_id), commands_);
}

namespace {

// The wait for the reply of a command that was queued (or, when `queued` is empty, refused).
template <class T>
boost::asio::awaitable<HostReply> host_reply(std::optional<rt::OneshotReceiver<T>> queued) {
  if (!queued) co_return std::unexpected(host_gone_text());
  auto answer = co_await queued->recv();
  if (!answer) co_return std::unexpected(host_dropped_text());
  // A reply that is itself a HostReply passes its success or error on; for other types, such as
  // the monostate of shutdown, its arrival alone means success.
  if constexpr (std::is_same_v<T, HostReply>) {
    co_return std::move(*answer);
  } else {
    co_return HostReply{};
  }
}

// Queues the command `make(reply)` builds at once and returns the wait for its reply.
template <class T, class Make>
boost::asio::awaitable<HostReply> ask(const PluginHost::Commands& commands, Make&& make) {
  auto [reply, waiting] = rt::oneshot<T>();
  std::optional<rt::OneshotReceiver<T>> queued;
  // This function is no coroutine, so the command takes its place in the queue during the call and
  // not at the first co_await. That also lets callers pass lambdas that capture their parameters
  // by reference. A refused post leaves queued empty, which host_reply turns into an error.
  if (commands.post(std::forward<Make>(make)(std::move(reply)))) queued.emplace(std::move(waiting));
  return host_reply<T>(std::move(queued));
}

}  // namespace

boost::asio::awaitable<HostReply> PluginHost::output_barrier(std::string channel,
                                                             StdioRuntime runtime) const {
  return ask<HostReply>(commands_, [&](BarrierReply reply) {
    return PluginHostCommand::OutputBarrier{std::move(channel), std::move(runtime),
                                            std::move(reply)};
  });
}

boost::asio::awaitable<HostReply> PluginHost::resolve_permission(std::string request_id,
                                                                 std::string channel,
                                                                 PermissionAnswer answer) const {
  return ask<HostReply>(commands_, [&](BarrierReply reply) {
    return PluginHostCommand::ResolvePermission{std::move(request_id), std::move(channel),
                                                std::move(answer), std::move(reply)};
  });
}

boost::asio::awaitable<void> PluginHost::shutdown() const {
  auto waiting = ask<std::monostate>(commands_, [](rt::OneshotSender<std::monostate> completion) {
    return PluginHostCommand::Shutdown{std::move(completion)};
  });
  // The command is already queued; this coroutine only waits and discards the reply, so an ended
  // host looks like a finished shutdown. The wait is passed as a parameter, not captured, so that
  // it lives in the coroutine frame.
  return [](boost::asio::awaitable<HostReply> done) -> boost::asio::awaitable<void> {
    (void)co_await std::move(done);
  }(std::move(waiting));
}

void send_system_text(const PluginHost& host, RouteTarget target, std::string text) {
  host.send_output(ChannelOutput{ChannelOutput::SystemText{std::move(target), std::move(text)}});
}

void register_internal_channel(const PluginHost& host, std::string channel_kind,
                               rt::UnboundedSender<ChannelOutput> sender) {
  auto runtime = std::make_shared<WebSocketPluginRuntime>(channel_kind, std::move(sender));
  // The kind serves as both the table key and the runtime's name, so outputs reach it when their
  // channel instance id equals the kind.
  host.commands().post(PluginHostCommand::RegisterRuntime{
      channel_kind, PluginRuntime(std::in_place_index<1>, std::move(runtime))});
  // Written once the command is posted, which may be before the owner has applied it.
  log::write(
      log::Level::Info, kChannelsTarget, "",
      {{"kind", "channel_plugin"}, {"label", channel_kind}, {"event", "registered_internal"}});
}

}  // namespace qb::channels
