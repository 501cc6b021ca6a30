#pragma once

// The records of the process supervisor and the pure rules its supervision tasks follow
// (back-off schedule, exit classification, texts).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/child.h"
#include "core/process/registry.h"
#include "core/rt/watch.h"

namespace qb::process::supervisor {

enum class ChildState : std::uint8_t {
  NotStarted = 0,
  Spawning = 1,
  Running = 2,
  Crashed = 3,  // waiting to be respawned
  Stopped = 4,
};

// "not_started", "spawning", "running", "crashed", "stopped".
std::string_view state_name(ChildState state);

struct ChildStatus {
  ChildState state = ChildState::NotStarted;
  std::string detail;

  bool operator==(const ChildStatus&) const = default;
};

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set over the common child environment
  std::optional<std::filesystem::path> cwd;
  // When set, the child takes of the common child environment only the variables these patterns
  // name (env::retain_allowed: exact names, or a prefix before a final "*"); `env` is set over
  // them. For children that must not see the program's keys and tokens.
  std::optional<std::vector<std::string>> inherit_only;
};

using Duration = std::chrono::steady_clock::duration;

struct RestartPolicy {
  enum class Kind { Never, Backoff };
  Kind kind = Kind::Never;
  Duration base_delay{};
  std::optional<Duration> heartbeat_timeout;

  static RestartPolicy never() { return {}; }
  static RestartPolicy backoff(Duration base, std::optional<Duration> heartbeat = std::nullopt) {
    return {Kind::Backoff, base, heartbeat};
  }
  bool is_never() const { return kind == Kind::Never; }
};

// What a bridge gets of its generation. Standard error is drained into the log instead.
struct ChildIo {
  Pipe stdin_pipe;
  Pipe stdout_pipe;
};

struct BridgeOutcome {
  enum class Kind { Finished, Failed, Cancelled };
  Kind kind = Kind::Finished;
  std::string error;  // for Failed

  static BridgeOutcome finished() { return {}; }
  static BridgeOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
  static BridgeOutcome cancelled() { return {Kind::Cancelled, {}}; }
};

// Speaks a child's protocol over its standard streams for one generation. run() is called once;
// it should end soon after `shutdown` turns true.
class ChildBridge {
 public:
  virtual ~ChildBridge() = default;
  virtual boost::asio::awaitable<BridgeOutcome> run(ChildIo io,
                                                    rt::WatchReceiver<bool> shutdown) = 0;
};

// Called once per generation for a fresh bridge.
using ChildFactory = std::move_only_function<std::unique_ptr<ChildBridge>()>;

class SupervisorError {
 public:
  enum class Kind {
    Spawn,
    StdioUnavailable,
    BridgeThread,
    NotRegistered,
    BridgeProtocol,
    OwnerGone,
  };

  static SupervisorError spawn(std::string program, std::error_code cause);
  static SupervisorError stdio_unavailable(std::string_view stream);
  static SupervisorError bridge_thread(std::string error);
  static SupervisorError not_registered(std::uint64_t id);
  static SupervisorError bridge_protocol(std::string error);
  // The process manager is gone; `text` is one of its fixed texts.
  static SupervisorError owner_gone(std::string text);

  Kind kind() const { return kind_; }
  // "failed to spawn <program>: <os error>", "child stdio unavailable: stdin",
  // "process #7 is not registered", "process manager must outlive its supervisor", ...
  std::string message() const;
  std::string chained() const { return message(); }

  bool operator==(const SupervisorError&) const = default;

 private:
  SupervisorError(Kind kind, std::string a, std::string b = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};
static_assert(errors::Error<SupervisorError>);

struct ChildSnapshot {
  std::string label;
  std::string detail;
  std::uint64_t id = 0;
  ChildKind kind = ChildKind::ChannelPlugin;
  ChildState state = ChildState::NotStarted;

  bool operator==(const ChildSnapshot&) const = default;
};

struct ChildEvent {
  std::uint64_t id = 0;
  ChildKind kind = ChildKind::ChannelPlugin;
  ChildState state = ChildState::NotStarted;

  bool operator==(const ChildEvent&) const = default;
};

// Monotonic time in whole seconds; the supervisor's back-off and heartbeat clock. Injectable so
// tests can move time on.
using Clock = std::function<std::uint64_t()>;
Clock steady_seconds();

// The back-off delay in whole seconds for the current `attempts`, which then grows by one
// (saturating): base * 2^min(attempts, 16), at most 300 seconds.
std::uint64_t backoff_delay_secs(Duration base, std::uint32_t& attempts);

// "exit code: 3"; codes of 2^31 and above in hexadecimal ("exit code: 0xc0000005"); a child
// ended by a signal reads "signal: 9 (SIGKILL)".
std::string status_text(const ExitStatus& status);

struct ExitReason {
  std::string text;
  bool clean = false;
};

// How a generation ended, from its bridge's outcome and its exit status (when one was read).
ExitReason classify_exit(const BridgeOutcome& outcome, const std::optional<ExitStatus>& status);

}  // namespace qb::process::supervisor
