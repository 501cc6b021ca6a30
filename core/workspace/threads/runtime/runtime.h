#pragma once
// The live runtime of one thread. An owner task serves the runtime's command queue one command at
// a time, owns the thread's host and is the only writer of the thread's live state; everybody else
// holds a ThreadRuntimeHandle, reads the published state without waiting and sends commands.
// A prompt runs in a prompt task of its own beside the owner. While it runs the owner holds back
// further prompts, host starts and idle releases and serves them, in arrival order, once it has
// finished; every other command is served at once. The running prompt's turn sits in the
// runtime's active-turn slot, whose signal Cancel, Close, Stop and idle releases raise.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/rt/broadcast.h"
#include "core/rt/cancel.h"
#include "core/rt/channel.h"
#include "core/rt/mutex.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"
#include "core/rt/watch.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/runtime/active_turn.h"
#include "core/workspace/threads/runtime/host.h"
#include "core/workspace/threads/runtime/prompt_cancel.h"
#include "core/workspace/threads/store.h"

namespace qb::workspace::threads::runtime {

using attachment::RouteKey;
using ChangeSender = rt::BroadcastSender<std::monostate>;

// What a successful host start request yields: the session in use (none when the start was
// cancelled), whether a new agent replayed the stored session's transcript to the route, and
// whether no live host existed before.
struct EnsureHostReply {
  std::optional<std::string> session_id;
  bool replayed = false;
  bool cold = false;

  friend bool operator==(const EnsureHostReply&, const EnsureHostReply&) = default;
};

struct RuntimeOptions {
  PromptGraces graces;
};

// What the owner publishes; every member is an owned copy.
struct ThreadRuntimeState {
  ThreadRecord thread{};
  std::optional<std::string> last_error{};  // message of the last failed prompt
  std::optional<std::string> session_id{};
  std::chrono::steady_clock::time_point last_activity{};
  std::shared_ptr<ThreadHost> host{};  // the started host, if any
  std::uint64_t prompt_count = 0;      // activity counter: touches, host starts, prompt ends
  bool busy = false;                   // a prompt runs
};

struct ThreadRuntimeStatus {
  WorkspaceThreadId thread_id{};
  WorkspaceId workspace_id{};
  std::string agent_id{};
  std::optional<std::string> profile_id{};
  std::filesystem::path cwd{};
  std::vector<ThreadAgent> agents{};    // in key order
  std::vector<MultiAgentTurn> turns{};  // in key order
  std::optional<std::string> session_id{};
  std::optional<std::string> last_error{};
  std::optional<Json> live_host{};  // the initialize response of a live host
  bool busy = false;
};

struct RuntimeActivity {
  std::chrono::steady_clock::time_point last_activity{};
  std::uint64_t prompt_count = 0;
  bool any_host_live = false;
  bool busy = false;
  bool has_subagent_hosts = false;  // a subagent of the thread is at work in its own agent
};

// Whether a subagent of the thread is running, which keeps an agent of its own alive.
bool has_running_subagents(const ThreadRecord& thread);

// How a host start treats the thread's earlier session.
struct SessionResumePlan {
  enum class Kind : std::uint8_t { New, ResumeWithReplay, Resume, ResumeGemini };
  Kind kind = Kind::New;
  std::string session_id;  // for every kind but New

  friend bool operator==(const SessionResumePlan&, const SessionResumePlan&) = default;
};

// The explicit session id, else the last session observed for the thread's own host binding;
// "gemini" hosts resume or load, "web" and "tui" routes replay unless replay is suppressed.
SessionResumePlan plan_session_resume(std::string_view channel_kind,
                                      const std::optional<std::string>& session_id,
                                      const ThreadRecord& thread, bool suppress_replay);
agents::runtime::SessionRestore to_session_restore(const SessionResumePlan& plan);

// Appends one event to the thread log; the error reads "append thread event to <path>: ...".
boost::asio::awaitable<std::expected<void, AcpError>> append_thread_event(const ThreadStore& store,
                                                                          const ThreadEvent& event);

class ThreadRuntime;
using ThreadRuntimeHandle = std::shared_ptr<ThreadRuntime>;

namespace detail {

struct Owner;

struct PromptRequest {
  RouteKey route;
  std::optional<std::string> text;  // travels with the route
  Json content;                     // ACP content blocks
  std::shared_ptr<agents::runtime::AgentHostHandler> handler;
  ThreadRuntimeHandle runtime;
  std::optional<rt::CancelReceiver> cancel;  // the caller's cancel watch
  rt::OneshotSender<PromptOutcome> reply;
};

struct EnsureHostRequest {
  RouteKey route;
  ThreadRuntimeHandle runtime;
  std::shared_ptr<agents::runtime::AgentHostHandler> handler;
  std::optional<rt::CancelReceiver> cancel;
  bool suppress_replay = false;
  rt::OneshotSender<std::expected<EnsureHostReply, AcpError>> reply;
};

// One entry of the owner's queue; bulky payloads are boxed. An answered command carries its
// reply last, as `reply`.
struct Command {
  using Done = std::expected<void, AcpError>;
  struct Prompt {
    std::unique_ptr<PromptRequest> request;
  };
  struct EnsureHost {
    std::unique_ptr<EnsureHostRequest> request;
  };
  struct Cancel {
    rt::OneshotSender<Done> reply;
  };
  struct Close {
    std::optional<std::string> reason;
    ThreadRuntimeHandle runtime;
    rt::OneshotSender<Done> reply;
  };
  struct Stop {
    ThreadRuntimeHandle runtime;
    rt::OneshotSender<std::monostate> reply;
  };
  struct ReleaseIdleHost {
    std::uint64_t expected_count;
    ThreadRuntimeHandle runtime;
    rt::OneshotSender<bool> reply;
  };
  struct PromptFinished {
    rt::OneshotSender<PromptOutcome> reply;
    std::unique_ptr<PromptOutcome> outcome;
  };
  struct ApplyEvent {
    std::unique_ptr<ThreadEvent> event;
    rt::OneshotSender<std::monostate> reply;
  };
  struct ChangeHost {
    std::string agent_id;
    std::optional<std::string> profile_id;
    ThreadRuntimeHandle runtime;
    bool keep_session = false;
    rt::OneshotSender<Done> reply;
  };
  struct Touch {};

  std::variant<Prompt, EnsureHost, Cancel, Close, Stop, ReleaseIdleHost, PromptFinished, ApplyEvent,
               ChangeHost, Touch>
      kind;
};

}  // namespace detail

class ThreadRuntime : public std::enable_shared_from_this<ThreadRuntime> {
 public:
  // Starts the owner task on `ex`. The owner ends once the last handle and every queued command
  // holding one are gone.
  static ThreadRuntimeHandle create(const boost::asio::any_io_executor& ex, ThreadRecord thread,
                                    std::filesystem::path cwd, ThreadStore store,
                                    std::optional<ChangeSender> changes, HostFactory hosts);
  static ThreadRuntimeHandle create(const boost::asio::any_io_executor& ex, ThreadRecord thread,
                                    std::filesystem::path cwd, ThreadStore store,
                                    std::optional<ChangeSender> changes, HostFactory hosts,
                                    RuntimeOptions options);
  ~ThreadRuntime();

  const std::filesystem::path& cwd() const { return cwd_; }
  const ThreadStore& store() const { return store_; }
  const std::shared_ptr<ActiveTurnSlot>& active_turn() const { return turns_; }

  // Reads of the last published state; they never wait for the owner.
  ThreadRuntimeStatus status() const;
  // Waits until the published state shows no running prompt (at once when none runs): true;
  // false once the owner is gone with a prompt running.
  boost::asio::awaitable<bool> wait_idle() const;
  ThreadRecord thread_snapshot() const;
  RuntimeActivity activity_summary() const;

  // Runs one prompt; a prompt sent while another runs waits for it. Raising `cancel` before the
  // prompt reaches the agent ends it with stop reason "cancelled". "thread runtime stopped" when
  // the owner is gone.
  boost::asio::awaitable<PromptOutcome> send_prompt(
      RouteKey route, std::optional<std::string> text, Json content,
      std::shared_ptr<agents::runtime::AgentHostHandler> handler,
      std::optional<rt::CancelReceiver> cancel = std::nullopt);
  // Makes sure the thread has a live host with a session, for `route`: a live host is reused,
  // except that a route that shows the transcript ("web", "tui") restarts it to replay the
  // session unless `suppress_replay`. Raising `cancel` ends it with no session and no process.
  boost::asio::awaitable<std::expected<EnsureHostReply, AcpError>> ensure_host(
      RouteKey route, std::shared_ptr<agents::runtime::AgentHostHandler> handler,
      std::optional<rt::CancelReceiver> cancel, bool suppress_replay);
  // Cancels the running prompt; -32601 "Method not found" when none runs.
  boost::asio::awaitable<std::expected<void, AcpError>> cancel();
  // Stops the host, records the closed event and forgets the session.
  boost::asio::awaitable<std::expected<void, AcpError>> close_thread(
      std::optional<std::string> reason);
  // Cancels the running prompt's turn and stops the host; the runtime stays and a later prompt
  // starts a new host. Returns at once when the owner is gone.
  boost::asio::awaitable<void> stop();
  // Stops a live host when nothing touched the runtime since `prompt_count` was read and no
  // subagent of the thread runs; answers whether it stopped one.
  boost::asio::awaitable<bool> release_idle_host(std::uint64_t prompt_count);
  // Hands an event that is already in the log to the owner, which applies and publishes it.
  boost::asio::awaitable<std::expected<void, AcpError>> emit_thread_event(ThreadEvent event);
  // Records a status change of one agent of the thread: refused with nothing written when the
  // thread has no such agent; otherwise appended, applied and published, in the same order for
  // every recording of this runtime. Yields the agent as it now stands.
  boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>> record_thread_event(
      ThreadAgentId agent_id, ThreadAgentStatus status, std::optional<std::string> session_id,
      std::optional<std::string> last_error, std::optional<Json> report);
  // Checks the thread and the agent as they stand and records the change only when `check`
  // passes, both under the recording lock, so that no recording of this runtime comes between
  // them. The check sees the agent as null when the thread has none by that id; its error is the
  // refusal, and nothing is written then.
  using AgentCheck =
      std::function<std::expected<void, AcpError>(const ThreadRecord&, const ThreadAgent*)>;
  boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
  record_thread_event_if(ThreadAgentId agent_id, AgentCheck check, ThreadAgentStatus status,
                         std::optional<std::string> last_error);

  // Binds the thread to another profile of the same agent: the host stops and the next prompt
  // starts it again on the same session. -32602 "profile switch cannot change agent" for another
  // agent; nothing happens when agent and profile are the ones bound. Waits for a running prompt.
  boost::asio::awaitable<std::expected<void, AcpError>> switch_profile(
      std::string agent_id, std::optional<std::string> profile_id);
  // Binds the thread to another agent (and profile): the host stops and the session is dropped.
  boost::asio::awaitable<std::expected<void, AcpError>> switch_agent(
      std::string agent_id, std::optional<std::string> profile_id);

  // Cancel without waiting for the answer.
  void cancel_turn();
  void touch();
  // One change signal; having no subscribers is fine.
  void publish() const;

 private:
  // What a handle holds besides its recording lock.
  struct Parts {
    std::filesystem::path cwd;
    ThreadStore store;
    rt::OwnerHandle<detail::Command> commands;  // the owner's queue
    rt::WatchReceiver<ThreadRuntimeState> state;
    std::optional<ChangeSender> changes;
    std::shared_ptr<ActiveTurnSlot> turns;
  };
  explicit ThreadRuntime(Parts parts);
  bool post(detail::Command command) const;
  // Touch, then ChangeHost; the session stays only with `keep_session`.
  boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>> record_checked(
      ThreadAgentId agent_id, AgentCheck check, ThreadAgentStatus status,
      std::optional<std::string> session_id, std::optional<std::string> last_error,
      std::optional<Json> report);
  boost::asio::awaitable<std::expected<void, AcpError>> change_host(
      std::string agent_id, std::optional<std::string> profile_id, bool keep_session);
  friend struct detail::Owner;

  std::filesystem::path cwd_;
  ThreadStore store_;
  rt::OwnerHandle<detail::Command> commands_;
  rt::WatchReceiver<ThreadRuntimeState> state_;
  std::optional<ChangeSender> changes_;
  std::shared_ptr<ActiveTurnSlot> turns_;
  rt::Mutex<std::monostate> recording_;  // one recording (append, then apply) at a time
};

}  // namespace qb::workspace::threads::runtime
