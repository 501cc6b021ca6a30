#pragma once

// The owner of every live pseudo-terminal session: creates sessions through runtime::spawn,
// keeps the newest 2 MiB of each session's output, fans live output out to any number of
// clients, tracks the run state, removes a session once its output and its child's events have
// both ended (or on kill), and announces every change on a broadcast whose notices carry no data.
//
// The session's output goes from each read completion on the runtime thread into the scrollback
// and then onto the session's output broadcast. Beside the runtime's own tasks (runtime.h) one
// task per session forwards the run states (status, then a change notice) and removes the session
// once its output has ended and its child has been reaped.
//
// The manager holds no state of its own beyond the session map, a plain mutex-guarded map whose
// lock is held for one lookup, insertion or removal; every call but the two creations is
// synchronous. The creations are awaitables run on the runtime, so that the children they start
// (whose parent-death signal follows the thread that started them) live as long as the runtime
// thread rather than as long as the caller's thread.

#include "core/errors/error.h"
#include "core/pty/output_buffer.h"
#include "core/pty/runtime.h"
#include "core/pty/tool.h"
#include "core/rt/broadcast.h"
#include "core/util/mutex.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::pty {

// A random (version 4) UUID; text form: 36 lower-case characters with hyphens.
struct SessionId {
  std::array<std::uint8_t, 16> bytes{};

  // Fails when the secure random source does.
  static std::expected<SessionId, std::error_code> new_v4();
  // Accepts the hyphenated form in either letter case.
  static std::optional<SessionId> parse(std::string_view text);
  std::string to_string() const;
  auto operator<=>(const SessionId&) const = default;
};

struct PtySessionInfo {
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::optional<std::string> tmux_session;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch; 0 for a clock before it
  PtyTool tool = PtyTool::Generic;
};

struct PtySessionSummary {
  std::string session_id;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::uint64_t created_at = 0;
  PtyTool tool = PtyTool::Generic;
};

// The run state of a session behind a read/write lock.
class StatusCell {
 public:
  explicit StatusCell(PtyRunState state) : state_(state) {}
  PtyRunState get() const EXCLUDES(mu_) {
    util::ReaderLock lk(mu_);
    return state_;
  }
  void set(PtyRunState state) EXCLUDES(mu_) {
    util::WriterLock lk(mu_);
    state_ = state;
  }

 private:
  mutable util::SharedMutex mu_;
  PtyRunState state_ GUARDED_BY(mu_);
};

struct SharedOutputBuffer {
  util::Mutex mu;
  OutputBuffer buffer GUARDED_BY(mu);
};

using OutputSender = rt::BroadcastSender<runtime::Chunk>;

struct PtySession {
  runtime::ResizeSender resize;
  PtySessionInfo info;
  runtime::InputSender input;
  std::shared_ptr<PtyChild> child;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<SharedOutputBuffer> output;
  OutputSender output_tx;

  // A copy of the scrollback.
  static std::string output_snapshot(const std::shared_ptr<SharedOutputBuffer>& buffer);
  static void append_output(const std::shared_ptr<SharedOutputBuffer>& buffer,
                            std::string_view chunk);
  // Kills every process of the child's session and tree; the session's task reaps the child.
  static std::expected<void, std::string> kill(const std::shared_ptr<PtyChild>& child);
};

// What a client of a session gets: everything but the child, so it cannot kill the session.
// The handles keep the session's objects (and, through the resize sender, its terminal) alive
// after the session was removed.
struct PtySessionHandle {
  runtime::ResizeSender resize;
  std::shared_ptr<SharedOutputBuffer> output;
  std::shared_ptr<StatusCell> status;
  OutputSender output_tx;
  runtime::InputSender input;
};

struct SessionListEntry {
  SessionId id;
  PtySessionInfo info;
  PtyRunState status;
};

// The concurrent session map; its lock is held for one lookup, insertion or removal only.
class SessionMap {
 public:
  void insert(const SessionId& id, PtySession session) EXCLUDES(mu_);
  std::optional<PtySession> remove(const SessionId& id) EXCLUDES(mu_);
  std::optional<PtySessionHandle> handle(const SessionId& id) const EXCLUDES(mu_);
  std::vector<SessionId> ids() const EXCLUDES(mu_);
  // Id, info and a copy of the status of every session, in id order.
  std::vector<SessionListEntry> entries() const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::map<SessionId, PtySession> map_ GUARDED_BY(mu_);
};

// A change to the set of sessions or to a session's run state.
struct SessionsChanged {};

// "Failed to spawn PTY" or "Failed to spawn command PTY", caused by the spawn error (or by
// "Failed to create PTY session id" when the secure random source fails).
struct PtyManagerError {
  std::string context;
  runtime::SpawnError cause;

  // The context alone.
  const std::string& message() const { return context; }
  // "<context>: <cause's chain>"
  std::string chained() const { return context + ": " + cause.chained(); }
};
static_assert(errors::Error<PtyManagerError>);

class PtyManager {
 public:
  static constexpr std::size_t kChangeCapacity = 128;
  static constexpr std::size_t kOutputBroadcastCapacity = 256;

  // `sessions` may outlive the manager; the session tasks run on `executor`. Agent tools started
  // without a command run their catalog command through `resolve_agent` (unchanged without one),
  // which is called on the blocking pool.
  PtyManager(std::shared_ptr<SessionMap> sessions, boost::asio::any_io_executor executor,
             runtime::AgentCommandResolver resolve_agent = {});

  // A shell, or a tmux session, in `project_path`.
  boost::asio::awaitable<std::expected<PtySessionSummary, PtyManagerError>> create_session(
      PtyTool tool, std::optional<std::string> project_path,
      std::optional<std::string> tmux_session, std::optional<std::string> theme,
      std::optional<TermSize> size) const;

  // A prepared command line (an agent launch), run unchanged.
  struct CommandSession {
    PtyTool tool = PtyTool::Generic;
    std::string command;
    runtime::EnvPairs extra_env;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_label;
    std::optional<std::string> launch_target;
    std::optional<std::string> cwd;
    std::optional<std::string> theme;
    std::optional<TermSize> size;
    // When not empty, the program and its arguments run as they are in place of `command`.
    std::vector<std::string> argv{};
  };
  boost::asio::awaitable<std::expected<PtySessionSummary, PtyManagerError>> create_command_session(
      CommandSession request) const;

  std::optional<PtySessionHandle> get_session(const SessionId& id) const;
  // True when the session existed: it is removed and its child killed.
  bool kill_session(const SessionId& id) const;
  // Notices sent from now on.
  rt::BroadcastReceiver<SessionsChanged> subscribe() const;

  const std::shared_ptr<SessionMap>& sessions() const { return sessions_; }

 private:
  // Builds the command of `request` on the blocking pool, then starts the session.
  boost::asio::awaitable<std::expected<PtySessionSummary, runtime::SpawnError>> start_session(
      runtime::SpawnRequest request, PtySessionInfo info) const;
  void notify() const;

  std::shared_ptr<SessionMap> sessions_;
  rt::BroadcastSender<SessionsChanged> events_;
  boost::asio::any_io_executor executor_;
  runtime::AgentCommandResolver resolve_agent_;
};

}  // namespace qb::pty
