#include "core/process/supervisor/supervisor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/process/supervisor/commands.h"
#include "core/rt/oneshot.h"
#include "core/rt/task.h"

namespace qb::process::supervisor {

namespace asio = boost::asio;

using Result = std::expected<void, SupervisorError>;
using Snapshot = std::vector<ChildSnapshot>;

struct ProcessSupervisor::Shared {
  rt::UnboundedSender<SupervisorCommand> tx;
  rt::WatchReceiver<Snapshot> snapshot;
  rt::BroadcastSender<ChildEvent> events;
  Clock clock;
};

namespace {

class ProcessManager {
 public:
  ProcessManager(std::shared_ptr<ChildRegistry> registry, rt::WatchSender<Snapshot> snapshot,
                 rt::BroadcastSender<ChildEvent> events,
                 rt::UnboundedSender<SupervisorCommand> self, Clock clock)
      : registry_(std::move(registry)),
        snapshot_(std::move(snapshot)),
        events_(std::move(events)),
        self_(std::move(self)),
        clock_(std::move(clock)) {}

  asio::awaitable<void> run(rt::Receiver<SupervisorCommand> rx) {
    ex_ = co_await asio::this_coro::executor;
    for (;;) {
      auto next = co_await rx.recv();
      if (!next) break;
      std::visit([this](auto& command) { handle(command); }, *next);
    }
  }

 private:
  using Entry = std::shared_ptr<SupervisedChild>;

  // Replies from a short task once the child's acknowledgement arrives or is dropped.
  static asio::awaitable<void> relay_ack(rt::OneshotReceiver<std::monostate> ack, Reply reply) {
    (void)co_await ack.recv();
    (void)std::move(reply).send(Result());
  }
  static asio::awaitable<void> relay_reply(rt::OneshotReceiver<Result> from, Reply reply,
                                           std::uint64_t id) {
    auto r = co_await from.recv();
    (void)std::move(reply).send(r ? std::move(*r)
                                  : Result(std::unexpected(SupervisorError::not_registered(id))));
  }
  static asio::awaitable<void> relay_all(std::vector<rt::OneshotReceiver<std::monostate>> acks,
                                         Ack reply) {
    for (auto& ack : acks) (void)co_await ack.recv();
    (void)std::move(reply).send(std::monostate{});
  }

  Entry find(std::uint64_t id) const {
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second;
  }
  bool holds(const Entry& child) const { return find(child->id) == child; }

  void publish() {
    Snapshot list;
    for (const auto& [id, child] : children_) {
      auto status = child->status.borrow();
      list.push_back({child->label, status.detail, id, child->kind, status.state});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
    snapshot_.send(std::move(list));
  }

  void handle(manager_cmd::Start& c) {
    const auto id = next_id_++;
    auto [tx, rx] = rt::unbounded_channel<ChildCommand>();
    auto [status_tx, status_rx] = rt::watch_channel(ChildStatus{});
    auto child = std::make_shared<SupervisedChild>(
        SupervisedChild{id, c.label, c.kind, tx, std::move(status_tx)});
    children_.emplace(id, child);
    (void)events_.send(ChildEvent{id, c.kind, ChildState::NotStarted});
    publish();
    rt::spawn(ex_, run_supervision(SupervisionArgs{std::move(c.spec), c.policy,
                                                   std::move(c.factory), child, registry_, self_,
                                                   std::move(rx), tx, clock_(), clock_}));
    (void)std::move(c.reply).send(id);
  }
  void handle(manager_cmd::Heartbeat& c) {
    if (auto child = find(c.id)) (void)child->commands.send(child_cmd::Heartbeat{});
  }
  void handle(manager_cmd::Stop& c) {
    auto child = find(c.id);
    if (!child) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    auto [ack, ack_rx] = rt::oneshot<std::monostate>();
    (void)child->commands.send(child_cmd::Stop{std::move(c.reason), std::move(ack)});
    rt::spawn(ex_, relay_ack(std::move(ack_rx), std::move(c.reply)));
  }
  void handle(manager_cmd::Unregister& c) {
    auto child = find(c.id);
    if (!child) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    children_.erase(c.id);
    publish();
    auto [ack, ack_rx] = rt::oneshot<std::monostate>();
    (void)child->commands.send(child_cmd::StopAndExit{std::move(ack), "unregistered"});
    rt::spawn(ex_, relay_ack(std::move(ack_rx), std::move(c.reply)));
  }
  void handle(manager_cmd::Restart& c) {
    auto child = find(c.id);
    if (!child) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    auto [reply, reply_rx] = rt::oneshot<Result>();
    (void)child->commands.send(child_cmd::Restart{c.heartbeat, std::move(reply)});
    rt::spawn(ex_, relay_reply(std::move(reply_rx), std::move(c.reply), c.id));
  }
  void handle(manager_cmd::Resume& c) {
    auto child = find(c.id);
    if (!child) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    if (!child->commands.send(child_cmd::Resume{})) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    (void)std::move(c.reply).send(Result());
  }
  void handle(manager_cmd::Tick& c) {
    for (const auto& [id, child] : children_) (void)child->commands.send(child_cmd::Tick{c.now});
    (void)std::move(c.ack).send(std::monostate{});
  }
  void handle(manager_cmd::Shutdown& c) {
    std::vector<rt::OneshotReceiver<std::monostate>> acks;
    for (auto& [id, child] : children_) {
      auto [ack, ack_rx] = rt::oneshot<std::monostate>();
      (void)child->commands.send(child_cmd::StopAndExit{std::move(ack), "supervisor shutdown"});
      acks.push_back(std::move(ack_rx));
    }
    children_.clear();
    publish();
    rt::spawn(ex_, relay_all(std::move(acks), std::move(c.ack)));
  }
  void handle(manager_cmd::StateChanged& c) {
    if (!holds(c.child)) return;
    (void)events_.send(ChildEvent{c.child->id, c.child->kind, c.child->status.borrow().state});
    publish();
  }
  void handle(manager_cmd::Finished& c) {
    if (!holds(c.child)) return;
    children_.erase(c.child->id);
    publish();
  }

  std::shared_ptr<ChildRegistry> registry_;
  rt::WatchSender<Snapshot> snapshot_;
  rt::BroadcastSender<ChildEvent> events_;
  rt::UnboundedSender<SupervisorCommand> self_;
  Clock clock_;
  asio::any_io_executor ex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> children_;
};

asio::awaitable<void> run_manager(std::unique_ptr<ProcessManager> manager,
                                  rt::Receiver<SupervisorCommand> rx) {
  co_await manager->run(std::move(rx));
}

// Ticks every period; a stall is not caught up (the next tick comes one period after it).
asio::awaitable<void> run_ticks(ProcessSupervisor handle,
                                std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await handle.tick();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace

ProcessSupervisor ProcessSupervisor::create(const asio::any_io_executor& ex,
                                            std::shared_ptr<ChildRegistry> registry,
                                            SupervisorOptions options) {
  auto [events, first_rx] = rt::broadcast_channel<ChildEvent>(64);
  auto [snapshot_tx, snapshot_rx] = rt::watch_channel(Snapshot{});
  auto [tx, rx] = rt::unbounded_channel<SupervisorCommand>();
  auto manager = std::make_unique<ProcessManager>(std::move(registry), std::move(snapshot_tx),
                                                  events, tx, options.clock);
  rt::spawn(ex, run_manager(std::move(manager), std::move(rx)));
  ProcessSupervisor handle(std::make_shared<Shared>(
      Shared{std::move(tx), std::move(snapshot_rx), std::move(events), options.clock}));
  if (options.run_tick_task) rt::spawn(ex, run_ticks(handle, options.tick_period));
  return handle;
}

ProcessSupervisor ProcessSupervisor::global(const asio::any_io_executor& ex) {
  static std::mutex mu;
  static std::optional<ProcessSupervisor> global;
  std::lock_guard lk(mu);
  if (!global) global = create(ex, ChildRegistry::global());
  return *global;
}

asio::awaitable<std::uint64_t> ProcessSupervisor::start(std::string label, ChildSpec spec,
                                                        RestartPolicy policy, ChildFactory factory,
                                                        ChildKind kind) {
  auto [reply, rx] = rt::oneshot<std::uint64_t>();
  if (!shared_->tx.send(manager_cmd::Start{std::move(label), std::move(spec), policy,
                                           std::move(factory), kind, std::move(reply)}))
    throw std::logic_error("process manager must outlive its supervisor");
  auto id = co_await rx.recv();
  if (!id) throw std::logic_error("process manager must assign an id");
  co_return *id;
}

namespace {

asio::awaitable<Result> await_reply(rt::OneshotReceiver<Result> rx, std::uint64_t id) {
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(SupervisorError::not_registered(id));
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<Result> ProcessSupervisor::stop(std::uint64_t id) {
  auto [reply, rx] = rt::oneshot<Result>();
  (void)shared_->tx.send(manager_cmd::Stop{"stopped by user", id, std::move(reply)});
  co_return co_await await_reply(std::move(rx), id);
}

asio::awaitable<Result> ProcessSupervisor::unregister(std::uint64_t id) {
  auto [reply, rx] = rt::oneshot<Result>();
  (void)shared_->tx.send(manager_cmd::Unregister{id, std::move(reply)});
  co_return co_await await_reply(std::move(rx), id);
}

asio::awaitable<Result> ProcessSupervisor::restart(std::uint64_t id, bool heartbeat) {
  auto [reply, rx] = rt::oneshot<Result>();
  (void)shared_->tx.send(manager_cmd::Restart{id, heartbeat, std::move(reply)});
  co_return co_await await_reply(std::move(rx), id);
}

asio::awaitable<Result> ProcessSupervisor::resume(std::uint64_t id) {
  auto [reply, rx] = rt::oneshot<Result>();
  (void)shared_->tx.send(manager_cmd::Resume{id, std::move(reply)});
  co_return co_await await_reply(std::move(rx), id);
}

void ProcessSupervisor::heartbeat(std::uint64_t id) const {
  (void)shared_->tx.send(manager_cmd::Heartbeat{id});
}

asio::awaitable<void> ProcessSupervisor::shutdown() {
  auto [ack, rx] = rt::oneshot<std::monostate>();
  (void)shared_->tx.send(manager_cmd::Shutdown{std::move(ack)});
  (void)co_await rx.recv();
}

asio::awaitable<void> ProcessSupervisor::tick() {
  auto [ack, rx] = rt::oneshot<std::monostate>();
  (void)shared_->tx.send(manager_cmd::Tick{shared_->clock(), std::move(ack)});
  (void)co_await rx.recv();
}

rt::BroadcastReceiver<ChildEvent> ProcessSupervisor::subscribe() const {
  return shared_->events.subscribe();
}

std::vector<ChildSnapshot> ProcessSupervisor::snapshot() const {
  return shared_->snapshot.borrow();
}

rt::WatchReceiver<Snapshot> ProcessSupervisor::watch_snapshot() const {
  return shared_->snapshot;
}

}  // namespace qb::process::supervisor
