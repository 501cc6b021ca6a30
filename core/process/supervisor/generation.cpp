/*
 * Keeps one supervised child going through successive generations, each made of a process, a task
 * that logs its standard error and a bridge task on its other two pipes. One coroutine takes
 * commands off the child's queue one at a time, so a slow kill or spawn delays the commands behind
 * it. The bridge reports its end through that same queue, tagged with its generation number. State
 * changes go to the status watch first and then as messages to the process manager. Delayed
 * respawns and the heartbeat watchdog act only when a Tick arrives.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <limits>

#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/env/env.h"
#include "core/process/kill.h"
#include "core/process/supervisor/commands.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"

namespace qb::process::supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "common::process::supervisor::generation";
constexpr auto kExitGrace = std::chrono::milliseconds(50);
constexpr auto kBridgeGrace = std::chrono::seconds(2);
// The longest standard error line logged whole, as long as the longest ACP message line.
constexpr std::size_t kMaxStderrLineBytes = std::size_t{8} << 20;

// Puts kind, label and event in front of the extra fields. The switch passes on at most two
// extras; a third would be left out of the log.
void log_event(log::Level level, const SupervisedChild& child, std::string_view event,
               std::initializer_list<log::Field> extra = {}) {
  std::vector<log::Field> fields{{"kind", std::string(event_name(child.kind))},
                                 {"label", child.label},
                                 {"event", std::string(event)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  // write() takes a braced list; the common shapes are spelled out.
  switch (fields.size()) {
    case 3:
      log::write(level, kTarget, event, {fields[0], fields[1], fields[2]});
      break;
    case 4:
      log::write(level, kTarget, event, {fields[0], fields[1], fields[2], fields[3]});
      break;
    default:
      log::write(level, kTarget, event, {fields[0], fields[1], fields[2], fields[3], fields[4]});
      break;
  }
}

asio::awaitable<void> drain_stderr(Pipe pipe, std::shared_ptr<SupervisedChild> child) {
  // Reads to the end of the stream whatever it holds, so the child never blocks on a full pipe.
  // A line longer than kMaxStderrLineBytes is cut: its start is logged once the limit is
  // reached, the rest up to the next line feed is dropped.
  std::string pending;
  bool cutting = false;  // dropping the rest of a line that was cut
  char buf[8192];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log_event(log::Level::Info, *child, "stderr", {{"line", text::to_utf8_lossy(line)}});
  };
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      const bool line_ends = nl != std::string_view::npos;
      if (cutting) {
        // A line of exactly the limit whose line feed comes in the next chunk also ends here: the
        // part is empty, cutting goes back to false and no extra blank line is logged.
        cutting = !line_ends;
        continue;
      }
      // pending is below the limit here, since reaching it empties the buffer, so the subtraction
      // cannot wrap. With 8388600 bytes held and a part of 20, only 8 are appended and the line is
      // emitted.
      pending.append(part.substr(0, kMaxStderrLineBytes - pending.size()));
      if (!line_ends && pending.size() < kMaxStderrLineBytes) continue;
      emit(pending);
      pending.clear();
      cutting = !line_ends;
    }
  }
  // The stream may end without a line feed; what was read of the last line is still logged.
  if (!pending.empty()) emit(pending);
}

// Turns the bridge's return or exception into one BridgeFinished command. The system_error handler
// must stand before the one for std::exception, its base class. An operation_aborted error is
// rethrown and queues no command.
asio::awaitable<void> run_bridge(std::unique_ptr<ChildBridge> bridge, ChildIo io,
                                 rt::WatchReceiver<bool> shutdown,
                                 rt::UnboundedSender<ChildCommand> tx, std::uint64_t generation,
                                 std::uint64_t registry_id) {
  BridgeOutcome outcome;
  try {
    outcome = co_await bridge->run(std::move(io), std::move(shutdown));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    outcome = BridgeOutcome::failed(e.what());
  } catch (const std::exception& e) {
    outcome = BridgeOutcome::failed(e.what());
  }
  (void)tx.send(child_cmd::BridgeFinished{generation, registry_id, std::move(outcome)});
}

class Supervision {
 public:
  explicit Supervision(SupervisionArgs args)
      : a_(std::move(args)), last_heartbeat_(a_.created_at) {}

  asio::awaitable<void> run() {
    (void)co_await spawn_generation();
    while (!done_) {
      auto next = co_await a_.commands.recv();
      if (!next) break;
      co_await handle(std::move(*next));
    }
    co_await shutdown_current();
  }

 private:
  struct Generation {
    rt::JoinHandle<void> bridge;
    rt::WatchSender<bool> shutdown;
    std::uint64_t number;
    std::uint64_t registry_id;
  };

  std::uint64_t now() const { return a_.clock(); }
  const SupervisedChild& child() const { return *a_.supervised; }

  // The watch is updated before the message is queued, because the manager reads the state from
  // the watch when it handles StateChanged. Two quick changes can therefore both be reported with
  // the later state.
  void set_state(ChildState state, std::string detail) {
    status_ = ChildStatus{state, std::move(detail)};
    a_.supervised->status.send(status_);
    (void)a_.manager.send(manager_cmd::StateChanged{a_.supervised});
  }

  // A child under RestartPolicy::Never that has stopped leaves the table, and its task ends.
  void finish() {
    (void)a_.manager.send(manager_cmd::Finished{a_.supervised});
    done_ = true;
  }

  // With the clock at 1000 and a delay of 4, the first Tick carrying 1004 or more respawns the
  // child.
  void schedule_backoff(std::uint64_t& delay) {
    delay = backoff_delay_secs(a_.policy.base_delay, attempts_);
    restart_at_ = now() + delay;
  }

  asio::awaitable<std::expected<void, SupervisorError>> spawn_generation() {
    // Does nothing and reports success while a generation is current or the child is stopped. A
    // caller that wants to start a stopped child must set Crashed first.
    if (current_ ||
        (status_.state != ChildState::NotStarted && status_.state != ChildState::Crashed))
      co_return std::expected<void, SupervisorError>();
    restart_at_ = 0;
    set_state(ChildState::Spawning, "spawning");

    // The child's environment reads the settings on first use and looks for the toolchain
    // folders: built on the blocking pool.
    auto environment = rt::spawn_blocking([] { return env::child_path(); });
    env::EnvMap child_env = co_await std::move(environment);
    // The filter touches inherited variables only; those of the spec are appended afterwards and
    // stay whatever inherit_only says.
    if (a_.spec.inherit_only) child_env = env::retain_allowed(child_env, *a_.spec.inherit_only);
    Command cmd;
    cmd.program = a_.spec.program;
    for (const auto& [name, value] : child_env) cmd.env.emplace_back(name, value);
    cmd.env.insert(cmd.env.end(), a_.spec.env.begin(), a_.spec.env.end());
    cmd.args = a_.spec.args;
    cmd.cwd = a_.spec.cwd;
    cmd.in = cmd.out = cmd.err = Stdio::Piped;
    cmd.marker_kind = std::string(event_name(child().kind));

    auto ex = co_await asio::this_coro::executor;
    std::expected<void, SupervisorError> failure;
    std::optional<Child> spawned;
    std::optional<Pipe> in, out, err;
    if (auto c = Child::spawn(ex, cmd); !c) {
      failure = std::unexpected(SupervisorError::spawn(a_.spec.program, c.error()));
    } else {
      spawned.emplace(std::move(*c));
      in = spawned->take_stdin();
      out = spawned->take_stdout();
      err = spawned->take_stderr();
      if (!in)
        failure = std::unexpected(SupervisorError::stdio_unavailable("stdin"));
      else if (!out)
        failure = std::unexpected(SupervisorError::stdio_unavailable("stdout"));
      else if (!err)
        failure = std::unexpected(SupervisorError::stdio_unavailable("stderr"));
    }
    // An expected that holds an error tests false, so this is the path for a failed spawn or a
    // missing pipe.
    if (!failure) {
      spawned.reset();  // kills and reaps it
      const std::string detail = "spawn failed: " + failure.error().message();
      log_event(log::Level::Error, child(), "spawn_failed", {{"error", failure.error().message()}});
      if (a_.policy.is_never()) {
        restart_at_ = 0;
        set_state(ChildState::Stopped, detail);
        finish();
      } else {
        std::uint64_t delay = 0;
        schedule_backoff(delay);
        set_state(ChildState::Crashed, detail);
      }
      co_return failure;
    }

    // The id is read before the handle moves into the registry. From then on kill_all can reach
    // the process, and the generation keeps only the registry id.
    const auto pid = spawned->id();
    const auto registry_id =
        a_.registry->register_child(child().kind, std::string(child().label), std::move(*spawned));
    const auto number = next_generation_++;
    {
      log::write(log::Level::Info, kTarget, "spawned",
                 {{"kind", std::string(event_name(child().kind))},
                  {"label", child().label},
                  {"pid", pid ? std::to_string(*pid) : std::string("none")},
                  {"event", "spawned"},
                  {"program", a_.spec.program}});
    }
    rt::spawn(ex, drain_stderr(std::move(*err), a_.supervised));
    auto [shutdown_tx, shutdown_rx] = rt::watch_channel(false);
    auto bridge = a_.factory();
    // The bridge may end before current_ is set below. Its BridgeFinished then waits in the queue,
    // because no command is handled until this spawn has returned.
    auto task =
        rt::spawn(ex, run_bridge(std::move(bridge), ChildIo{std::move(*in), std::move(*out)},
                                 std::move(shutdown_rx), a_.bridge_sender, number, registry_id));
    current_.emplace(Generation{std::move(task), std::move(shutdown_tx), number, registry_id});
    // Counts the heartbeat age from this start, not from the last heartbeat of the previous
    // generation.
    last_heartbeat_ = now();
    set_state(ChildState::Running, "");
    log_event(log::Level::Info, child(), "running");
    co_return std::expected<void, SupervisorError>();
  }

  // Takes the generation's process back from the registry, gives it a moment to exit by itself
  // and kills its tree. The exit status is the one read before the kill, if any.
  asio::awaitable<std::optional<ExitStatus>> terminate(std::uint64_t registry_id) {
    // There is no handle when kill_all has already emptied the registry; the caller then goes on
    // without an exit status.
    auto handle = a_.registry->unregister(registry_id);
    if (!handle) co_return std::nullopt;
    const auto pid = handle->id();
    std::optional<ExitStatus> status;
    // A process that is just about to exit gets 50 ms to deliver its own status before the kill.
    auto exited = co_await handle->wait_for(kExitGrace);
    if (!exited) {
      log_event(log::Level::Warn, child(), "child_status_read_failed",
                {{"error", platform::os_error_text(exited.error())}});
    } else {
      status = *exited;
    }
    // Runs even when the child has already exited, since descendants it started may still be
    // alive.
    auto ec = co_await kill::kill_process_tree(pid, *handle);
    if (ec) {
      log_event(log::Level::Warn, child(), "child_tree_terminate_failed",
                {{"error", platform::os_error_text(ec)}});
      (void)handle->start_kill();
      (void)co_await handle->wait_for(kill::kReapLimit);
    }
    co_return status;
  }

  // Ends the generation in a fixed order: signal the bridge, give the process its 50 ms and kill
  // it, then allow the bridge two seconds before aborting it. current_ is emptied first, so a
  // BridgeFinished that this provokes counts as stale.
  asio::awaitable<void> shutdown_current() {
    if (!current_) co_return;
    Generation gen = std::move(*current_);
    current_.reset();
    if (gen.shutdown.receiver_count() > 0) gen.shutdown.send(true);
    (void)co_await terminate(gen.registry_id);
    auto joined = co_await rt::with_timeout(kBridgeGrace, gen.bridge.join());
    if (!joined) {
      log_event(log::Level::Warn, child(), "bridge_shutdown_timeout",
                {{"generation", std::to_string(gen.number)}});
      gen.bridge.abort();
    }
  }

  // Stopped is published before the kill, so watchers can see it while the process is still
  // ending. finish comes last, so a child under Never reports itself finished only after its
  // generation has been shut down.
  asio::awaitable<void> stop_child(std::string reason) {
    restart_at_ = 0;
    set_state(ChildState::Stopped, std::move(reason));
    co_await shutdown_current();
    if (a_.policy.is_never()) finish();
  }

  // A restart without the heartbeat flag clears the attempts and spawns at once, and the caller
  // gets the result of that spawn. A watchdog restart keeps the attempts; when its delay is above
  // 0, success only means that a respawn is planned, and a later Tick carries it out.
  asio::awaitable<std::expected<void, SupervisorError>> restart_child(bool heartbeat) {
    if (status_.state == ChildState::Stopped && a_.policy.is_never())
      co_return std::expected<void, SupervisorError>();
    co_await shutdown_current();
    std::uint64_t delay = 0;
    if (heartbeat) {
      if (!a_.policy.is_never()) delay = backoff_delay_secs(a_.policy.base_delay, attempts_);
    } else {
      attempts_ = 0;
    }
    restart_at_ = now() + delay;
    set_state(ChildState::Crashed, heartbeat ? "watchdog restart requested" : "restart requested");
    if (delay == 0) co_return co_await spawn_generation();
    co_return std::expected<void, SupervisorError>();
  }

  asio::awaitable<void> end_generation(const child_cmd::BridgeFinished& finished) {
    // Restarting generation 1 ends its bridge, whose message may arrive when generation 2 is
    // current; 1 differs from 2, so the new process is left alone.
    if (!current_ || current_->number != finished.generation) co_return;  // stale
    Generation gen = std::move(*current_);
    current_.reset();
    // A bridge can end while its process still runs, so the process is ended here before the
    // reason is worked out.
    auto status = co_await terminate(gen.registry_id);
    const ExitReason reason = classify_exit(finished.outcome, status);
    if (a_.policy.is_never()) {
      restart_at_ = 0;
      set_state(ChildState::Stopped, reason.text);
      log_event(log::Level::Info, child(), reason.clean ? "exited" : "exited_no_restart",
                {{"reason", reason.text}});
      finish();
    } else {
      std::uint64_t delay = 0;
      schedule_backoff(delay);
      set_state(ChildState::Crashed, reason.text);
      log_event(log::Level::Warn, child(), "crashed",
                {{"reason", reason.text}, {"respawn_in_secs", std::to_string(delay)}});
    }
  }

  asio::awaitable<void> on_tick(std::uint64_t t) {
    switch (status_.state) {
      case ChildState::NotStarted:
        (void)co_await spawn_generation();
        break;
      case ChildState::Crashed:
        if (restart_at_ != 0 && restart_at_ <= t) (void)co_await spawn_generation();
        break;
      case ChildState::Running:
        if (!a_.policy.is_never() && a_.policy.heartbeat_timeout) {
          // A heartbeat later than the tick's time counts as age 0 instead of wrapping round. With
          // a limit of 30 and the last heartbeat at 100, a tick at 130 passes and one at 131
          // fires.
          const std::uint64_t age = last_heartbeat_ > t ? 0 : t - last_heartbeat_;
          const auto limit = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(*a_.policy.heartbeat_timeout)
                  .count());
          if (age > limit) {
            log_event(log::Level::Info, child(), "watchdog_fired",
                      {{"heartbeat_age_secs", std::to_string(age)}});
            (void)co_await restart_child(true);
          }
        }
        break;
      // A stopped child ignores ticks and stays down until a Resume or a Restart.
      default:
        break;
    }
  }

  asio::awaitable<void> handle(ChildCommand command) {
    if (std::holds_alternative<child_cmd::Heartbeat>(command)) {
      // A heartbeat also resets the attempts, so a later crash starts its backoff afresh.
      last_heartbeat_ = now();
      attempts_ = 0;
    } else if (auto* tick = std::get_if<child_cmd::Tick>(&command)) {
      co_await on_tick(tick->now);
    } else if (std::holds_alternative<child_cmd::Resume>(command)) {
      // A crashed child is taken too, which cuts its remaining backoff short.
      if (!current_ && status_.state != ChildState::Spawning &&
          status_.state != ChildState::Running) {
        attempts_ = 0;
        restart_at_ = 0;
        set_state(ChildState::Crashed, "started by user");
        (void)co_await spawn_generation();
      }
    } else if (auto* stop = std::get_if<child_cmd::Stop>(&command)) {
      co_await stop_child(std::move(stop->reason));
      (void)std::move(stop->ack).send(std::monostate{});
    } else if (auto* exit = std::get_if<child_cmd::StopAndExit>(&command)) {
      co_await stop_child(std::move(exit->reason));
      (void)std::move(exit->ack).send(std::monostate{});
      // Ends the loop under every policy, whereas stop_child by itself does so only under Never.
      done_ = true;
    } else if (auto* restart = std::get_if<child_cmd::Restart>(&command)) {
      auto result = co_await restart_child(restart->heartbeat);
      (void)std::move(restart->reply).send(std::move(result));
    } else if (auto* finished = std::get_if<child_cmd::BridgeFinished>(&command)) {
      co_await end_generation(*finished);
    }
  }

  SupervisionArgs a_;
  ChildStatus status_;
  std::uint64_t last_heartbeat_;
  // The time from which a Tick may respawn a crashed child; 0 means that none is planned.
  std::uint64_t restart_at_ = 0;
  // Raised only once a process has started, so a failed spawn uses up no number.
  std::uint64_t next_generation_ = 1;
  std::optional<Generation> current_;
  std::uint32_t attempts_ = 0;
  bool done_ = false;
};

}  // namespace

// The object lives in this coroutine's frame, which keeps it alive while run() is suspended.
asio::awaitable<void> run_supervision(SupervisionArgs args) {
  Supervision task(std::move(args));
  co_await task.run();
}

}  // namespace qb::process::supervisor
