/*
 * Turns the public calls on a supervisor handle into commands for one owner task, which alone
 * holds the table of children. That task hands the work on to each child's supervision task and
 * never waits for it: where an answer depends on the child, a short relay task awaits it and
 * replies. The supervision tasks report state changes and their end through the same command
 * queue. After each change the manager publishes a sorted snapshot, which readers take from a
 * watch channel without asking the manager; state changes also go out as broadcast events.
 */
#include "core/process/supervisor/supervisor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_map>

#include "core/process/supervisor/commands.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"
#include "core/rt/task.h"
#include "core/util/mutex.h"

namespace qb::process::supervisor {

namespace asio = boost::asio;

using Result = std::expected<void, SupervisorError>;
using Snapshot = std::vector<ChildSnapshot>;

struct ProcessSupervisor::Shared {
  rt::OwnerHandle<SupervisorCommand> manager;
  rt::WatchReceiver<Snapshot> snapshot;
  rt::BroadcastSender<ChildEvent> events;
  // The same clock goes to the supervision tasks, so tick times and heartbeat times can be
  // compared.
  Clock clock;
};

namespace {

// The fixed texts of a process manager that is gone.
rt::OwnerTexts manager_texts() {
  return rt::OwnerTexts{.outlive = "process manager must outlive its supervisor",
                        .reply = "process manager must assign an id"};
}

// What the process manager is given.
struct ManagerLinks {
  std::shared_ptr<ChildRegistry> registry;
  rt::WatchSender<Snapshot> snapshot;
  rt::BroadcastSender<ChildEvent> events;
  rt::UnboundedSender<SupervisorCommand> self;  // its own queue, for the supervision tasks
  Clock clock;
  asio::any_io_executor ex;  // where it runs and starts its tasks
};

// The owner of the table of supervised children; serves one command at a time.
class ProcessManager {
 public:
  explicit ProcessManager(ManagerLinks links)
      : registry_(std::move(links.registry)),
        snapshot_(std::move(links.snapshot)),
        events_(std::move(links.events)),
        self_(std::move(links.self)),
        clock_(std::move(links.clock)),
        ex_(std::move(links.ex)) {}

  // Picks the handler by the command's type. Handlers run one after another on the owner task, so
  // the table needs no lock, and a handler that blocked would hold up every child.
  void operator()(SupervisorCommand command) {
    std::visit([this](auto& c) { handle(c); }, command);
  }

 private:
  using Entry = std::shared_ptr<SupervisedChild>;

  // Replies from a short task once the child's acknowledgement arrives or is dropped.
  static asio::awaitable<void> relay_ack(rt::OneshotReceiver<std::monostate> ack, Reply reply) {
    (void)co_await ack.recv();
    (void)std::move(reply).send(Result());
  }
  // A dropped sender means that the supervision task ended without answering, which the caller
  // sees as a child that is not registered.
  static asio::awaitable<void> relay_reply(rt::OneshotReceiver<Result> from, Reply reply,
                                           std::uint64_t id) {
    auto r = co_await from.recv();
    (void)std::move(reply).send(r ? std::move(*r)
                                  : Result(std::unexpected(SupervisorError::not_registered(id))));
  }
  // Awaiting in turn costs no more than the slowest child, because all of them were told to stop
  // before this task started.
  static asio::awaitable<void> relay_all(std::vector<rt::OneshotReceiver<std::monostate>> acks,
                                         Ack reply) {
    for (auto& ack : acks) (void)co_await ack.recv();
    (void)std::move(reply).send(std::monostate{});
  }

  Entry find(std::uint64_t id) const {
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second;
  }
  // Messages from a supervision task can arrive after its child was unregistered. Comparing the
  // entry itself, not just looking up the id, lets the handlers ignore them.
  bool holds(const Entry& child) const { return find(child->id) == child; }

  void publish() {
    Snapshot list;
    for (const auto& [id, child] : children_) {
      auto status = child->status.borrow();
      list.push_back({child->label, status.detail, id, child->kind, status.state});
    }
    // The table has no order of its own; sorting keeps the list from jumping about between
    // snapshots. Children with equal labels keep the table's order, which is not fixed.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
    snapshot_.send(std::move(list));
  }

  void handle(manager_cmd::Start& c) {
    // Ids start at 1 and are not reused by this manager. They are separate from the registry's
    // ids, which change with each generation.
    const auto id = next_id_++;
    auto [tx, rx] = rt::unbounded_channel<ChildCommand>();
    auto [status_tx, status_rx] = rt::watch_channel(ChildStatus{});
    auto child = std::make_shared<SupervisedChild>(SupervisedChild{.id = id,
                                                                   .label = c.label,
                                                                   .kind = c.kind,
                                                                   .commands = tx,
                                                                   .status = std::move(status_tx)});
    // The entry is in the table before its task starts, so the first StateChanged finds it. For
    // the same reason subscribers get NotStarted ahead of the other states.
    children_.emplace(id, child);
    (void)events_.send(ChildEvent{id, c.kind, ChildState::NotStarted});
    publish();
    // The id is sent back without waiting for the process. A spawn that fails shows up as a state
    // change, not as an error of the start call.
    rt::spawn(ex_, run_supervision(SupervisionArgs{.spec = std::move(c.spec),
                                                   .policy = c.policy,
                                                   .factory = std::move(c.factory),
                                                   .supervised = child,
                                                   .registry = registry_,
                                                   .manager = self_,
                                                   .commands = std::move(rx),
                                                   .bridge_sender = tx,
                                                   .created_at = clock_(),
                                                   .clock = clock_}));
    (void)std::move(c.reply).send(id);
  }
  // A heartbeat for an unknown id is dropped, as there is no reply to carry an error.
  void handle(manager_cmd::Heartbeat& c) {
    if (auto child = find(c.id)) (void)child->commands.send(child_cmd::Heartbeat{});
  }
  // The entry stays in the table, so the child can be resumed later; a child under Never is
  // removed by its Finished message instead.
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
    // Removed before the process has ended: later commands for this id fail at once, and the
    // child's last state changes no longer reach subscribers. The reply still waits for the
    // supervision task.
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
    // A task that has ended can still have its entry here until its Finished message is handled.
    // Success means only that the command was queued, not that the process runs.
    if (!child->commands.send(child_cmd::Resume{})) {
      (void)std::move(c.reply).send(std::unexpected(SupervisorError::not_registered(c.id)));
      return;
    }
    (void)std::move(c.reply).send(Result());
  }
  void handle(manager_cmd::Tick& c) {
    // The ticks are only queued; the reply does not wait for the respawns or restarts they cause.
    for (const auto& [id, child] : children_) (void)child->commands.send(child_cmd::Tick{c.now});
    (void)std::move(c.reply).send(std::monostate{});
  }
  void handle(manager_cmd::Shutdown& c) {
    std::vector<rt::OneshotReceiver<std::monostate>> acks;
    // Every child gets its command before any acknowledgement is awaited, so they all stop side by
    // side.
    for (auto& [id, child] : children_) {
      auto [ack, ack_rx] = rt::oneshot<std::monostate>();
      (void)child->commands.send(child_cmd::StopAndExit{std::move(ack), "supervisor shutdown"});
      acks.push_back(std::move(ack_rx));
    }
    children_.clear();
    publish();
    rt::spawn(ex_, relay_all(std::move(acks), std::move(c.reply)));
  }
  // Reports the state that the watch holds now, which may be newer than the change that sent this
  // message.
  void handle(manager_cmd::StateChanged& c) {
    if (!holds(c.child)) return;
    (void)events_.send(ChildEvent{c.child->id, c.child->kind, c.child->status.borrow().state});
    publish();
  }
  void handle(manager_cmd::Finished& c) {
    if (!holds(c.child)) return;
    // No event goes out for the removal; the Stopped state was queued ahead of this message and
    // has been handled.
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

// The manager's answer to a command about child `id`; a manager that is gone has no children.
Result child_answer(std::expected<Result, std::string> answer, std::uint64_t id) {
  if (!answer) return std::unexpected(SupervisorError::not_registered(id));
  return std::move(*answer);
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
  // The receiver made along with the channel is dropped on return; subscribers get their own from
  // subscribe().
  auto [events, first_rx] = rt::broadcast_channel<ChildEvent>(64);
  auto [snapshot_tx, snapshot_rx] = rt::watch_channel(Snapshot{});
  auto [tx, rx] = rt::unbounded_channel<SupervisorCommand>();
  // events and tx are copied here and moved into Shared further down, so the manager has to be
  // built first.
  ProcessManager manager(ManagerLinks{.registry = std::move(registry),
                                      .snapshot = std::move(snapshot_tx),
                                      .events = events,
                                      .self = tx,
                                      .clock = options.clock,
                                      .ex = ex});
  rt::spawn(ex, rt::run_owner(std::move(rx), std::move(manager)));
  ProcessSupervisor handle(std::make_shared<Shared>(
      Shared{.manager = rt::OwnerHandle<SupervisorCommand>(std::move(tx), manager_texts()),
             .snapshot = std::move(snapshot_rx),
             .events = std::move(events),
             .clock = options.clock}));
  // Without this task the caller must call tick() itself, or planned respawns and the heartbeat
  // watchdog never run.
  if (options.run_tick_task) rt::spawn(ex, run_ticks(handle, options.tick_period));
  return handle;
}

// Only the first call's executor is used; later calls return a handle to the same supervisor
// whatever they pass. The lock is held during creation, so two threads cannot create two
// supervisors.
ProcessSupervisor ProcessSupervisor::global(const asio::any_io_executor& ex) {
  static struct {
    util::Mutex mu;
    std::optional<ProcessSupervisor> supervisor GUARDED_BY(mu);
  } global;
  util::MutexLock lk(global.mu);
  if (!global.supervisor) global.supervisor = create(ex, ChildRegistry::global());
  return *global.supervisor;
}

asio::awaitable<std::expected<std::uint64_t, SupervisorError>> ProcessSupervisor::start(
    std::string label, ChildSpec spec, RestartPolicy policy, ChildFactory factory, ChildKind kind) {
  auto starting = shared_->manager.call<manager_cmd::Start>(std::move(label), std::move(spec),
                                                            policy, std::move(factory), kind);
  auto id = co_await std::move(starting);
  // Failing to get an id is reported as the owner being gone, since a start has no child id to
  // name in a not_registered error.
  if (!id) co_return std::unexpected(SupervisorError::owner_gone(std::move(id.error())));
  co_return *id;
}

asio::awaitable<Result> ProcessSupervisor::stop(std::uint64_t id) {
  // The arguments follow the field order of the command struct, with the reply added last.
  auto stopping = shared_->manager.call<manager_cmd::Stop>(std::string("stopped by user"), id);
  auto answer = co_await std::move(stopping);
  co_return child_answer(std::move(answer), id);
}

asio::awaitable<Result> ProcessSupervisor::unregister(std::uint64_t id) {
  auto unregistering = shared_->manager.call<manager_cmd::Unregister>(id);
  auto answer = co_await std::move(unregistering);
  co_return child_answer(std::move(answer), id);
}

// With heartbeat set the restart goes through the backoff and may return before the new process
// exists; without it the result is that of the spawn.
asio::awaitable<Result> ProcessSupervisor::restart(std::uint64_t id, bool heartbeat) {
  auto restarting = shared_->manager.call<manager_cmd::Restart>(id, heartbeat);
  auto answer = co_await std::move(restarting);
  co_return child_answer(std::move(answer), id);
}

asio::awaitable<Result> ProcessSupervisor::resume(std::uint64_t id) {
  auto resuming = shared_->manager.call<manager_cmd::Resume>(id);
  auto answer = co_await std::move(resuming);
  co_return child_answer(std::move(answer), id);
}

void ProcessSupervisor::heartbeat(std::uint64_t id) const {
  (void)shared_->manager.post(manager_cmd::Heartbeat{id});
}

// Returns once every child's task has acknowledged or ended. A missing answer is ignored, because
// a manager that is gone has no children left to stop.
asio::awaitable<void> ProcessSupervisor::shutdown() {
  auto shutting_down = shared_->manager.call<manager_cmd::Shutdown>();
  (void)co_await std::move(shutting_down);
}

// The time is read here, before queueing, so a child may handle the tick somewhat later than the
// time it carries.
asio::awaitable<void> ProcessSupervisor::tick() {
  auto ticking = shared_->manager.call<manager_cmd::Tick>(shared_->clock());
  (void)co_await std::move(ticking);
}

rt::BroadcastReceiver<ChildEvent> ProcessSupervisor::subscribe() const {
  return shared_->events.subscribe();
}

// Gives the list as last published, which can lag behind commands still in the queue.
std::vector<ChildSnapshot> ProcessSupervisor::snapshot() const {
  return shared_->snapshot.borrow();
}

rt::WatchReceiver<Snapshot> ProcessSupervisor::watch_snapshot() const {
  return shared_->snapshot;
}

}  // namespace qb::process::supervisor
