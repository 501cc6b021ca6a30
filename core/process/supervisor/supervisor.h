#pragma once

// The process supervisor: one process-wide owner task (the process manager) that keeps the
// table of supervised children, reached through the cheap, copyable handle ProcessSupervisor.
// Each child runs in a supervision task of its own; the manager only forwards commands to it,
// publishes the snapshot and broadcasts child events, and drives every child with a periodic
// tick (back-off respawns and the heartbeat watchdog).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/process/registry.h"
#include "core/process/supervisor/types.h"
#include "core/rt/broadcast.h"
#include "core/rt/channel.h"
#include "core/rt/watch.h"

namespace qb::process::supervisor {

struct SupervisorCommandQueue;

struct SupervisorOptions {
  std::chrono::steady_clock::duration tick_period = std::chrono::seconds(5);
  Clock clock = steady_seconds();
  // Without the tick task, ticks come only from tick().
  bool run_tick_task = true;
};

class ProcessSupervisor {
 public:
  // The process-wide supervisor, built on the first call on `ex` with the global registry.
  static ProcessSupervisor global(const boost::asio::any_io_executor& ex);

  // A supervisor of its own (tests, or a program with a second runtime).
  static ProcessSupervisor create(const boost::asio::any_io_executor& ex,
                                  std::shared_ptr<ChildRegistry> registry,
                                  SupervisorOptions options = {});

  // The new child's id; an OwnerGone error ("process manager must outlive its supervisor", or
  // "process manager must assign an id") when the manager is gone.
  boost::asio::awaitable<std::expected<std::uint64_t, SupervisorError>> start(std::string label,
                                                                              ChildSpec spec,
                                                                              RestartPolicy policy,
                                                                              ChildFactory factory,
                                                                              ChildKind kind);
  // Reason "stopped by user". These four answer NotRegistered also when the manager is gone.
  boost::asio::awaitable<std::expected<void, SupervisorError>> stop(std::uint64_t id);
  boost::asio::awaitable<std::expected<void, SupervisorError>> unregister(std::uint64_t id);
  boost::asio::awaitable<std::expected<void, SupervisorError>> restart(std::uint64_t id,
                                                                       bool heartbeat);
  boost::asio::awaitable<std::expected<void, SupervisorError>> resume(std::uint64_t id);
  void heartbeat(std::uint64_t id) const;
  // Stops every child and takes it out of the table; returns once each has acknowledged.
  boost::asio::awaitable<void> shutdown();
  // One tick at the clock's current time, acknowledged once forwarded to every child.
  boost::asio::awaitable<void> tick();

  rt::BroadcastReceiver<ChildEvent> subscribe() const;
  std::vector<ChildSnapshot> snapshot() const;
  rt::WatchReceiver<std::vector<ChildSnapshot>> watch_snapshot() const;

 private:
  struct Shared;
  explicit ProcessSupervisor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qb::process::supervisor
