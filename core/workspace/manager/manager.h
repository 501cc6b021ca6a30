#pragma once
// The workspace manager: the one shared object through which workspaces are registered, thread
// records written and read, and running thread runtimes found. It holds handles, not data: the
// stores keep the projections of workspaces.jsonl and workspace-threads.jsonl, folded once and
// brought up to date from the lines added since, and the attachment store keeps the route
// attachments. Every change is announced on the change signal, a broadcast of empty notices.
//
// Registrations and thread appends hold a lock of their log across the lookup and the append, so
// concurrent first uses of a directory, of the general workspace or of a thread id write one
// record between them.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/launch_sessions/entry.h"
#include "core/rt/broadcast.h"
#include "core/rt/mutex.h"
#include "core/storage/jsonl_error.h"
#include "core/workspace/ids.h"
#include "core/workspace/manager/runtime_listing.h"
#include "core/workspace/manager/runtime_registry.h"
#include "core/workspace/store.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/attachment_store.h"
#include "core/workspace/threads/runtime/runtime.h"
#include "core/workspace/threads/store.h"
#include "core/workspace/threads/store_projection.h"

namespace qb::workspace::manager {

using WorkspaceThread = threads::ThreadRecord;
using threads::ThreadProjection;
using threads::attachment::RouteKey;
using threads::runtime::ThreadRuntimeHandle;

// The host, profile and folder of a new thread for a route that named none.
struct RouteDefaults {
  std::string agent_id;                   // never empty
  std::optional<std::string> profile_id;  // already normalised ("direct" for none/off/default)
  std::filesystem::path cwd;              // not normalised, not created
};

// True for the two local chat channels, "web" and "tui" (exact bytes).
bool is_local_ui_channel(std::string_view channel_kind);

// The preview id of a preview route: channel kind and instance "web" and a chat id of
// "ws_preview_" followed by at least one byte (the preview id). None for every other route.
std::optional<std::string_view> preview_route_id(const RouteKey& route);

// The route of a preview's conversation: kind and instance "web", chat id "ws_preview_<slug>".
RouteKey preview_route_key(std::string_view slug);

// The thread of a preview: among the threads whose preview slug is byte-equal to `slug`, the
// newest open one (latest last-update time as text; on a tie the smaller thread id), else the
// newest closed one; null when none carries the slug.
const WorkspaceThread* choose_preview_thread(const ThreadProjection& projection,
                                             std::string_view slug);

// The web route of a thread: channel kind and instance "web", chat id "ws_" and the thread id.
RouteKey web_route_key(const WorkspaceThreadId& thread_id);

// What the manager needs from the program around it.
struct ManagerOptions {
  // Makes the agent hosts of every thread runtime; the ACP host with the program's own
  // supervisor and command resolution when unset.
  threads::runtime::HostFactory hosts;
  // The soft limit of runtimes that keep a live host; the pool is over it at one more.
  std::size_t max_warm_threads = 4;
  // The monotonic clock against which the warm pool measures idle times; the steady clock when
  // unset.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// A failed manager operation: its message and, when a store write failed, that error as cause.
struct ManagerError {
  std::string context;
  std::optional<storage::jsonl::JsonlError> cause;

  // The context alone.
  const std::string& message() const { return context; }
  // The context followed by ": " and the cause's text, when there is a cause.
  std::string chained() const;
};
static_assert(errors::Error<ManagerError>);

// An empty notice: something the manager records may have changed. The same type as the thread
// runtimes' change signal, so a runtime sends on the manager's channel.
using ChangeNotice = std::monostate;

inline constexpr std::size_t kChangeCapacity = 64;

// "ws_", "mat_" and 32 lower-case hexadecimal digits; a plain hyphenated UUID text.
WorkspaceId new_workspace_id();
std::string new_turn_id();
std::string new_uuid_text();

// The one form of a directory under which workspaces are registered and looked up: made
// absolute against the current directory, canonical when the file system can resolve it, and
// without a verbatim prefix. Falls back to the less processed form; never fails. Blocks on the
// file system: the manager calls it on the blocking pool.
std::filesystem::path normalize_cwd(const std::filesystem::path& cwd);

class WorkspaceManager {
 public:
  using PendingRouteThreads =
      std::unordered_map<RouteKey, WorkspaceThread, threads::attachment::RouteKeyHash>;

  // Names the three logs in the data directory's state folder and starts the attachment store
  // and the runtime registry on `ex`. Reads and creates no file.
  static std::shared_ptr<WorkspaceManager> create(const boost::asio::any_io_executor& ex,
                                                  ManagerOptions options = {});

  WorkspaceManager(const WorkspaceManager&) = delete;
  WorkspaceManager& operator=(const WorkspaceManager&) = delete;

  const WorkspaceStore& workspace_store() const { return workspace_store_; }
  const threads::ThreadStore& thread_store() const { return thread_store_; }
  const threads::attachment::AttachmentStoreHandle& attachment_store() const {
    return attachment_store_;
  }
  const RuntimeRegistryHandle& runtime_registry() const { return runtime_registry_; }
  const rt::BroadcastSender<ChangeNotice>& change_sender() const { return changes_; }
  rt::Mutex<std::monostate>& preview_open_lock() { return preview_open_lock_; }
  rt::Mutex<PendingRouteThreads>& pending_route_threads() { return pending_route_threads_; }

  // Sends one notice; nobody listening is not an error.
  void publish_event() const;
  // A receiver of the notices sent from now on.
  rt::BroadcastReceiver<ChangeNotice> subscribe() const;

  // A new open thread, in memory only: nothing is written or published.
  WorkspaceThread create_thread(WorkspaceId workspace_id,
                                std::optional<WorkspaceThreadId> parent_thread_id,
                                threads::HostBinding host_binding,
                                std::optional<std::string> preview_slug = std::nullopt) const;

  // Fresh reads of the logs; errors carry the store's display text.
  boost::asio::awaitable<std::expected<ThreadProjection, ManagerError>> load_thread_projection()
      const;
  boost::asio::awaitable<std::expected<WorkspaceProjection, ManagerError>>
  load_workspace_projection() const;
  // The workspace with exactly this id (archived ones too), or none.
  boost::asio::awaitable<std::expected<std::optional<Workspace>, ManagerError>> find_workspace(
      const WorkspaceId& id) const;

  // The workspace of a directory, registered when it has none.
  boost::asio::awaitable<std::expected<Workspace, ManagerError>> register_workspace(
      std::filesystem::path cwd);
  // The general workspace for a "web" route, the directory's own workspace for any other.
  boost::asio::awaitable<std::expected<Workspace, ManagerError>> register_general_workspace(
      std::filesystem::path cwd, const RouteKey& route);
  // The general workspace, or the directory's ordinary workspace, or a new general workspace.
  boost::asio::awaitable<std::expected<Workspace, ManagerError>> ensure_general_workspace(
      std::filesystem::path cwd);
  // Writes the created record of a thread unless the log has that thread already.
  boost::asio::awaitable<std::expected<void, ManagerError>> append_workspace_thread(
      const WorkspaceThread& thread);
  // The recorded thread (closed ones too), or none.
  boost::asio::awaitable<std::expected<std::optional<WorkspaceThread>, ManagerError>> load_thread(
      const WorkspaceThreadId& id) const;

  // Host, profile and folder of a new thread for `route` (only its channel kind is read), from
  // a fresh read of the settings and launcher preferences on the blocking pool. Never fails.
  boost::asio::awaitable<RouteDefaults> resolve_route_defaults(const RouteKey& route) const;

  // --- Routes (route_ops.cpp) ---
  // The runtime of the route's thread; a route without a usable attachment gets one: the
  // thread prepared for it, else a new thread in the route's default workspace.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> open_route(
      const RouteKey& route);
  // Writes a new thread in `workspace_id` with `host`, attaches the route and starts it.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> create_route_thread(
      const RouteKey& route, const WorkspaceId& workspace_id, threads::HostBinding host);
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> start_route_thread(
      const RouteKey& route, const WorkspaceId& workspace_id);
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
  start_general_route_thread(const RouteKey& route, threads::HostBinding host);
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
  start_default_route_thread(const RouteKey& route);
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
  start_workspace_route_thread(const RouteKey& route, std::filesystem::path cwd);
  // The attached thread's runtime (started on demand), or none when the route has no usable
  // attachment; attachments to closed or unknown threads are dropped.
  boost::asio::awaitable<std::expected<std::optional<ThreadRuntimeHandle>, ManagerError>>
  runtime_for_route(const RouteKey& route);
  boost::asio::awaitable<
      std::expected<std::optional<threads::attachment::RouteAttachment>, ManagerError>>
  find_route_attachment(const RouteKey& route) const;
  boost::asio::awaitable<std::expected<void, ManagerError>> attach_route(
      const RouteKey& route, const WorkspaceId& workspace_id, const WorkspaceThreadId& thread_id);
  boost::asio::awaitable<std::expected<void, ManagerError>> detach_route(const RouteKey& route);
  // The routes visibly attached to the thread (hidden attachments left out), copies in no
  // particular order; empty when none is.
  boost::asio::awaitable<std::expected<std::vector<RouteKey>, ManagerError>> routes_for_thread(
      const WorkspaceThreadId& thread_id) const;
  // The thread's runtime as thread_runtime gives it; attachments are neither read nor changed.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> runtime_for_thread(
      const WorkspaceThreadId& thread_id);
  // --- Preview conversations (previews.cpp) ---
  // Every path that can create a preview thread runs under preview_open_lock(); the operations
  // below except open_preview expect their caller to hold it.
  // Initialises the conversation of a registered preview: the route's runtime, else its newest
  // open thread (a closed one continued in a new thread), else a first thread: in the parent's
  // workspace with the parent's host, or in the preview's own workspace with the route defaults.
  // Takes the preview lock itself. Fails with "Preview <slug> no longer exists" or "thread
  // <parent> not found".
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> open_preview(
      std::string slug, std::optional<WorkspaceThreadId> parent_thread_id);
  // Serves an incoming preview route; never creates a first thread ("Preview <slug> conversation
  // is not initialized").
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> resume_preview(
      const RouteKey& route, std::string_view slug);
  // The thread of a preview among all stored threads (see choose_preview_thread).
  boost::asio::awaitable<std::expected<std::optional<WorkspaceThread>, ManagerError>>
  find_preview_thread(std::string_view slug) const;
  // Writes a new preview thread, attaches the route to it and starts it.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> create_preview_thread(
      WorkspaceId workspace_id, std::string slug, threads::HostBinding host,
      std::optional<WorkspaceThreadId> parent_thread_id, const RouteKey& route);
  // Starts a found preview thread on the route; a closed one is continued in a new thread.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> start_preview_runtime(
      WorkspaceThread thread, const RouteKey& route, std::string slug);
  // Closes the route's thread with `reason` (its runtime is started first when needed), forgets
  // its runtime and detaches the route; a route without a thread is left alone.
  boost::asio::awaitable<std::expected<void, ManagerError>> close_route(
      const RouteKey& route, std::optional<std::string> reason);
  // Closes the route's thread like close_route and attaches the route to a new thread in the
  // same workspace: with the old thread's host for "web" and "tui", the route defaults' host
  // otherwise. A route without a thread gets its default thread (or its preview's).
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> renew_route_thread(
      const RouteKey& route, std::string reason);
  // Cancels the running prompt of the route's thread: true when its runtime accepted the cancel,
  // false when the route has no thread or the runtime refused (only logged at debug). An error
  // only when the route could not be resolved.
  boost::asio::awaitable<std::expected<bool, ManagerError>> cancel_route(const RouteKey& route);

  // The sessions of `agent_id` in the directory that a user may resume: the agent's listed
  // sessions (archived ones when asked) without those that subagents of multi-agent turns of
  // that agent used in the directory's workspace (closed threads included), in listing order,
  // at most `limit`. Writes nothing.
  boost::asio::awaitable<
      std::expected<std::vector<launch_sessions::LaunchSessionEntry>, ManagerError>>
  list_agent_sessions(std::string agent_id, std::filesystem::path cwd, std::size_t limit,
                      bool include_archived) const;

  // Moves `route` to the thread bound to an agent's own session (created, with its workspace,
  // when none is) and yields that thread's runtime. `session_reference` may be a full id or its
  // first 8 characters, or a thread's id or its first 8 characters. Concurrent openings of one
  // session bind it to one thread.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> open_external_session(
      const RouteKey& route, std::string agent_id, std::string session_reference,
      std::filesystem::path cwd, std::optional<std::string> profile_id);
  // The same binding, with the thread's own web route attached instead (no route is detached).
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
  open_external_web_session(std::string agent_id, std::string session_reference,
                            std::filesystem::path cwd, std::optional<std::string> profile_id);

  // After a route start started a host: when more runtimes than the warm limit keep a live host,
  // releases the host of the least recently used idle one (never `started_thread_id`). Never
  // fails the caller.
  boost::asio::awaitable<void> enforce_warm_thread_limit(WorkspaceThreadId started_thread_id);

  // --- Thread runtimes (thread_runtimes.cpp) ---
  // The registered runtime of the thread, else a new runtime built, registered and with its
  // interrupted subagents recovered. The only place thread runtimes are created.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> start_thread_runtime(
      WorkspaceThread thread);
  // The registered runtime of `thread_id`, else the runtime started from its logged record.
  boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> thread_runtime(
      const WorkspaceThreadId& thread_id);
  // Stops the agent hosts of the thread's registered runtime; the thread stays open and its
  // runtime registered, and the next prompt starts a new host. A thread without a registered
  // runtime is left alone; a failing registry is only logged.
  boost::asio::awaitable<void> stop_thread_runtime(const WorkspaceThreadId& thread_id);

  // --- Listing (runtime_listing.cpp) ---
  // The registered runtimes of open threads that have a live host, a running prompt or a last
  // error, with their routes, most recently updated thread first.
  boost::asio::awaitable<std::expected<std::vector<ThreadRuntimeView>, std::string>>
  thread_runtime_views() const;
  // The same; a failure is logged and gives an empty list.
  boost::asio::awaitable<std::vector<ThreadRuntimeView>> list_thread_runtimes() const;

  // The workspace (not archived) of an already normalised directory: by the directory index
  // first, then by resolving each stored directory as normalize_cwd does.
  static const Workspace* find_workspace_by_cwd(const WorkspaceProjection& projection,
                                                const std::filesystem::path& cwd);
  // The workspace with this id, archived ones included.
  static const Workspace* find_workspace_by_id(const WorkspaceProjection& projection,
                                               const WorkspaceId& id);

 private:
  WorkspaceManager(WorkspaceStore workspace_store, threads::ThreadStore thread_store,
                   threads::attachment::AttachmentStoreHandle attachment_store,
                   RuntimeRegistryHandle runtime_registry,
                   rt::BroadcastSender<ChangeNotice> changes, ManagerOptions options);

  boost::asio::awaitable<std::expected<Workspace, ManagerError>> append_registered(
      WorkspaceEvent event, const char* append_context);
  // Registers the directory's workspace, resolves the session and writes its binding to a
  // thread; yields the thread as the log now holds it.
  boost::asio::awaitable<std::expected<WorkspaceThread, ManagerError>> bind_external_session(
      std::string agent_id, std::string session_reference, std::filesystem::path cwd,
      std::optional<std::string> profile_id);

  WorkspaceStore workspace_store_;
  threads::ThreadStore thread_store_;
  threads::attachment::AttachmentStoreHandle attachment_store_;
  RuntimeRegistryHandle runtime_registry_;
  rt::BroadcastSender<ChangeNotice> changes_;
  ManagerOptions options_;
  rt::Mutex<std::monostate> preview_open_lock_;
  rt::Mutex<PendingRouteThreads> pending_route_threads_;
  // Held across the lookup and the append of a registration, and of a thread's created record.
  rt::Mutex<std::monostate> registration_lock_;
  rt::Mutex<std::monostate> thread_append_lock_;
  // Held from the log read to the last record of an external session's binding.
  rt::Mutex<std::monostate> external_session_lock_;
};

}  // namespace qb::workspace::manager
