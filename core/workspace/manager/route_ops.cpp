// Routes: finding, attaching and detaching a route's thread, opening a route, and starting new
// threads for a route. A new thread is always written first, then attached, then started, so a
// route never points to a thread that is not in the log.

#include <string>
#include <utility>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {
namespace {

using threads::HostBinding;
using threads::attachment::RouteAttachment;
using threads::attachment::RouteAttachmentEvent;

constexpr std::string_view kLogTarget = "common::workspace::manager::routes";
// A web route whose chat id starts with this belongs to a preview; the rest of the chat id is the
// preview's slug.
constexpr std::string_view kPreviewChatPrefix = "ws_preview_";

// An error with a message alone, for failures that have no file error behind them.
ManagerError text_error(std::string message) {
  return ManagerError{std::move(message), std::nullopt};
}

// A failed append to the attachment store: `action` caused by the file's error, or the text of
// an owner that is gone.
ManagerError append_error(const char* action,
                          const threads::attachment::AttachmentStoreError& error) {
  // The file's error is there just for a failed log write; without one, the store's own message is
  // all there is to report.
  if (const auto* cause = error.log_error()) return ManagerError{action, *cause};
  return text_error(error.message());
}

// The host for a fresh thread, as configured now. The overload below instead takes what a running
// thread uses, so that a successor can keep it.
HostBinding host_of(const RouteDefaults& defaults) {
  return HostBinding{defaults.agent_id, defaults.profile_id};
}

HostBinding host_of(const threads::runtime::ThreadRuntimeStatus& status) {
  return HostBinding{status.agent_id, status.profile_id};
}

// Writes the thread's created record, attaches the route to it and starts its runtime.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> commit_route_thread(
    WorkspaceManager& manager, const RouteKey& route, WorkspaceThread thread) {
  // If this fails, the route keeps the attachment it had and no runtime is started.
  auto appended = co_await manager.append_workspace_thread(thread);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  auto attached = co_await manager.attach_route(route, thread.workspace_id, thread.thread_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // The record is moved in last because attach_route above still needs its ids.
  auto start = manager.start_thread_runtime(std::move(thread));
  co_return co_await std::move(start);
}

}  // namespace

// The returned view points into route.chat_id, so it must not outlive the route. "ws_preview_abc"
// on web/web gives "abc"; the bare prefix with nothing after it is not a preview route.
std::optional<std::string_view> preview_route_id(const RouteKey& route) {
  if (route.channel_kind != "web" || route.channel_instance_id != "web") return std::nullopt;
  const std::string_view chat = route.chat_id;
  if (!chat.starts_with(kPreviewChatPrefix) || chat.size() <= kPreviewChatPrefix.size())
    return std::nullopt;
  return chat.substr(kPreviewChatPrefix.size());
}

boost::asio::awaitable<std::expected<std::optional<RouteAttachment>, ManagerError>>
WorkspaceManager::find_route_attachment(const RouteKey& route) const {
  auto finding = attachment_store_.find(route);
  auto found = co_await std::move(finding);
  // A store failure is an error, while a route without an attachment is a success holding nullopt.
  // Callers rely on the difference to decide whether they may start a new thread.
  if (!found) co_return std::unexpected(text_error(found.error().message()));
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<void, ManagerError>> WorkspaceManager::attach_route(
    const RouteKey& route, const WorkspaceId& workspace_id, const WorkspaceThreadId& thread_id) {
  const auto event = RouteAttachmentEvent::attached(route, workspace_id, thread_id);
  auto appended = co_await attachment_store_.append(event);
  if (!appended) {
    co_return std::unexpected(append_error("append route attachment", appended.error()));
  }
  // Published after the append has succeeded, so listeners are not told of an attachment that
  // isn't stored.
  publish_event();
  co_return std::expected<void, ManagerError>{};
}

boost::asio::awaitable<std::expected<void, ManagerError>> WorkspaceManager::detach_route(
    const RouteKey& route) {
  // Detaching adds a record to the store; the earlier attach record is not edited.
  const auto event = RouteAttachmentEvent::detached(route);
  auto appended = co_await attachment_store_.append(event);
  if (!appended) {
    co_return std::unexpected(append_error("append route detach", appended.error()));
  }
  publish_event();
  co_return std::expected<void, ManagerError>{};
}

// Finds the route's runtime in three steps: the attachment names the thread, the registry may
// already hold its runtime, and otherwise the thread is loaded from the log and started. Nullopt
// means that the route has no usable thread, and the caller decides what to create. Calling this
// can therefore start a runtime or write a detach record, even from cancel_route or close_route.
boost::asio::awaitable<std::expected<std::optional<ThreadRuntimeHandle>, ManagerError>>
WorkspaceManager::runtime_for_route(const RouteKey& route) {
  auto attachment = co_await find_route_attachment(route);
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  if (!*attachment) co_return std::nullopt;
  const WorkspaceThreadId thread_id = (*attachment)->thread_id;

  // A registered runtime is returned without looking at the log, so a running thread isn't loaded
  // or started a second time.
  auto registered = co_await runtime_registry_.get(thread_id);
  if (!registered) co_return std::unexpected(text_error(std::move(registered.error())));
  if (*registered) co_return std::move(**registered);

  auto loaded = co_await load_thread(thread_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded || (*loaded)->status == threads::ThreadStatus::Closed) {
    // An attachment to a thread that is gone or closed is dropped; the route starts afresh.
    if (*loaded) runtime_registry_.remove(thread_id);
    // If the detach can't be written the caller gets an error, not nullopt, so it won't create a
    // new thread while the old attachment remains.
    auto detached = co_await detach_route(route);
    if (!detached) co_return std::unexpected(std::move(detached.error()));
    co_return std::nullopt;
  }
  // The thread is open but has no runtime, for example because the process was restarted, so it is
  // started from its logged record.
  auto start = start_thread_runtime(std::move(**loaded));
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::move(*started);
}

// Goes through a snapshot of the attachments, since they are keyed by route and not by thread.
// Several routes may share a thread; those that are not visible are left out, and an empty list is
// a normal result.
boost::asio::awaitable<std::expected<std::vector<RouteKey>, ManagerError>>
WorkspaceManager::routes_for_thread(const WorkspaceThreadId& thread_id) const {
  auto snapshot = co_await attachment_store_.snapshot();
  if (!snapshot) co_return std::unexpected(text_error(snapshot.error().message()));
  std::vector<RouteKey> routes;
  for (const auto& [route, attachment] : *snapshot) {
    if (attachment.thread_id == thread_id &&
        attachment.visibility == threads::attachment::RouteVisibility::Visible) {
      routes.push_back(route);
    }
  }
  co_return routes;
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::runtime_for_thread(const WorkspaceThreadId& thread_id) {
  auto runtime = thread_runtime(thread_id);
  co_return co_await std::move(runtime);
}

// True means that a cancel went through. False covers both a route without a thread and a cancel
// the runtime refused, which is merely logged; an error is returned when the lookup itself fails.
boost::asio::awaitable<std::expected<bool, ManagerError>> WorkspaceManager::cancel_route(
    const RouteKey& route) {
  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return false;
  ThreadRuntimeHandle runtime = std::move(**found);
  auto cancelled = co_await runtime->cancel();  // posts a touch before the cancel
  if (!cancelled) {
    log::write(
        log::Level::Debug, kLogTarget, "ignored route cancel",
        {{"route", json::write_record_compact(route)}, {"error", cancelled.error().message()}});
    co_return false;
  }
  co_return true;
}

// Returns the route's runtime or makes one. A preview route may just continue an existing
// conversation, since resume_preview fails if there is none. Any other route takes the thread
// prepared for it, if there is one, or else gets a new thread from the route defaults.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::open_route(const RouteKey& route) {
  if (const auto preview_id = preview_route_id(route)) {
    // Held until resume_preview has finished, so that two opens of a closed preview can't each
    // write a successor. The lookup comes after the lock, so the second caller finds the runtime
    // that the first one started.
    auto preview_guard = co_await preview_open_lock_.lock();
    auto found = co_await runtime_for_route(route);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return std::move(**found);
    co_return co_await resume_preview(route, *preview_id);
  }

  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);

  auto pending = co_await pending_route_threads_.lock();
  // Taking the entry out means that a prepared thread is used once. Its key and value stay
  // together in the node, ready to be put back.
  if (auto prepared = pending->extract(route)) {
    // The lock stays held across the write, the attachment and the start.
    auto appended = co_await append_workspace_thread(prepared.mapped());
    if (!appended) {
      // Kept for the next try: the prepared thread is still not in the log.
      pending->insert(std::move(prepared));
      // The error is returned although the entry was kept, so the caller must open the route again
      // to retry.
      co_return std::unexpected(std::move(appended.error()));
    }
    // From here on the thread is in the log and is not put back into the pending map: a retry
    // would otherwise write its created record twice.
    WorkspaceThread thread = std::move(prepared.mapped());
    auto attached = co_await attach_route(route, thread.workspace_id, thread.thread_id);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    auto start = start_thread_runtime(std::move(thread));
    co_return co_await std::move(start);
  }
  // Nothing was prepared for this route, so the lock is released before the slower work of reading
  // settings and registering a workspace; other routes needn't wait for it.
  pending.unlock();

  auto resolving = resolve_route_defaults(route);
  const RouteDefaults defaults = co_await std::move(resolving);
  // The folder comes from the defaults: the default workspace for web, a folder of the channel's
  // own for others, or the agent's preferred workspace.
  auto register_task = register_general_workspace(defaults.cwd, route);
  auto workspace = co_await std::move(register_task);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  WorkspaceThread thread = create_thread(workspace->workspace_id, std::nullopt, host_of(defaults));
  auto commit = commit_route_thread(*this, route, std::move(thread));
  co_return co_await std::move(commit);
}

// Puts a new thread on the route in a workspace that must already exist. The route's earlier
// thread is not closed here; callers that want it closed, such as renew_route_thread, do so first.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::create_route_thread(const RouteKey& route, const WorkspaceId& workspace_id,
                                      HostBinding host) {
  // Checked before anything is written, so an unknown workspace id leaves no thread record behind.
  auto workspace = co_await find_workspace(workspace_id);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  if (!*workspace)
    co_return std::unexpected(text_error("workspace " + workspace_id.as_str() + " not found"));
  WorkspaceThread thread = create_thread((*workspace)->workspace_id, std::nullopt, std::move(host));
  auto commit = commit_route_thread(*this, route, std::move(thread));
  co_return co_await std::move(commit);
}

// The workspace is given and the host is worked out: a route that has a thread keeps that thread's
// agent and profile, another one gets the configured defaults.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_route_thread(const RouteKey& route, const WorkspaceId& workspace_id) {
  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  HostBinding host;
  if (*found) {
    host = host_of((**found)->status());
  } else {
    auto resolving = resolve_route_defaults(route);
    const RouteDefaults defaults = co_await std::move(resolving);
    host = host_of(defaults);
  }
  auto create = create_route_thread(route, workspace_id, std::move(host));
  co_return co_await std::move(create);
}

// The counterpart of start_route_thread: here the host is given and the workspace is worked out,
// from the current thread or else from the route defaults.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_general_route_thread(const RouteKey& route, HostBinding host) {
  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  WorkspaceId workspace_id;
  if (*found) {
    workspace_id = (**found)->status().workspace_id;
  } else {
    auto resolving = resolve_route_defaults(route);
    const RouteDefaults defaults = co_await std::move(resolving);
    // Reached when the route has no thread to take a workspace from, so the default folder is
    // registered as one.
    auto register_task = register_general_workspace(defaults.cwd, route);
    auto workspace = co_await std::move(register_task);
    if (!workspace) co_return std::unexpected(std::move(workspace.error()));
    workspace_id = std::move(workspace->workspace_id);
  }
  auto create = create_route_thread(route, workspace_id, std::move(host));
  co_return co_await std::move(create);
}

// Neither workspace nor host is given, so both come from the same source: the current thread, or
// else the defaults.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_default_route_thread(const RouteKey& route) {
  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) {
    // One copy of the status supplies both the workspace and the host, so the two belong together.
    const auto status = (**found)->status();
    auto create = create_route_thread(route, status.workspace_id, host_of(status));
    co_return co_await std::move(create);
  }
  auto resolving = resolve_route_defaults(route);
  const RouteDefaults defaults = co_await std::move(resolving);
  auto register_task = register_general_workspace(defaults.cwd, route);
  auto workspace = co_await std::move(register_task);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto create = create_route_thread(route, workspace->workspace_id, host_of(defaults));
  co_return co_await std::move(create);
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_workspace_route_thread(const RouteKey& route, std::filesystem::path cwd) {
  // The folder is registered first because start_route_thread works with a workspace id. If the
  // registration fails, the route is not touched.
  auto register_task = register_workspace(std::move(cwd));
  auto workspace = co_await std::move(register_task);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto start = start_route_thread(route, workspace->workspace_id);
  co_return co_await std::move(start);
}

boost::asio::awaitable<std::expected<void, ManagerError>> WorkspaceManager::close_route(
    const RouteKey& route, std::optional<std::string> reason) {
  // Empty for ordinary routes. For a preview route it keeps the lock until this function returns,
  // so an open can't slip in between the close and the detach.
  std::optional<rt::MutexGuard<std::monostate>> preview_guard;
  if (preview_route_id(route)) preview_guard.emplace(co_await preview_open_lock_.lock());

  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A route without a thread counts as closed already, so closing twice succeeds.
  if (!*found) co_return std::expected<void, ManagerError>{};
  const ThreadRuntimeHandle runtime = std::move(**found);
  const WorkspaceThreadId thread_id = runtime->status().thread_id;

  // The close comes first: if it fails, the runtime stays registered and the route stays attached,
  // and the call can be repeated.
  auto closing = runtime->close_thread(std::move(reason));
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(text_error(std::move(closed.error().text)));
  runtime_registry_.remove(thread_id);
  // If this write fails, the route still names a closed thread; the next runtime_for_route sees
  // the closed status and tries the detach again.
  co_return co_await detach_route(route);
}

// Closes the route's thread and starts another in the same workspace. Everything the successor
// needs is gathered before the close, so a failed load leaves the running conversation as it was.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::renew_route_thread(const RouteKey& route, std::string reason) {
  const auto preview_id = preview_route_id(route);
  std::optional<rt::MutexGuard<std::monostate>> preview_guard;
  if (preview_id) preview_guard.emplace(co_await preview_open_lock_.lock());

  auto found = co_await runtime_for_route(route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Nothing to close: a preview goes on from its latest thread, while any other route starts with
  // its defaults.
  if (!*found) {
    if (preview_id) co_return co_await resume_preview(route, *preview_id);
    co_return co_await start_default_route_thread(route);
  }
  const ThreadRuntimeHandle runtime = std::move(**found);
  const auto status = runtime->status();
  // The successor's preview slug and parent are taken from this logged record; the workspace comes
  // from it too.
  auto loaded = co_await load_thread(status.thread_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded)
    co_return std::unexpected(text_error("thread " + status.thread_id.as_str() + " not found"));
  const WorkspaceThread old = std::move(**loaded);

  HostBinding host = host_of(status);
  // A web or tui route keeps the agent and profile it is running with. Other channels pick up the
  // current settings: if a wecom thread runs "claude" and the channel is now set to an enabled
  // "codex", the new thread uses "codex".
  if (!is_local_ui_channel(route.channel_kind)) {
    auto resolving = resolve_route_defaults(route);
    host = host_of(co_await std::move(resolving));
  }

  auto closing = runtime->close_thread(std::move(reason));
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(text_error(std::move(closed.error().text)));
  runtime_registry_.remove(status.thread_id);
  // Done before the successor is written. If creating it then fails, the route is left without a
  // thread, and the next open starts from that state.
  auto detached = co_await detach_route(route);
  if (!detached) co_return std::unexpected(std::move(detached.error()));

  // The logged record decides this, not the shape of the route, so the preview link is carried on
  // wherever the old thread had one.
  if (old.preview_slug) {
    // A preview conversation goes on in a new preview thread with the old one's parent.
    auto create = create_preview_thread(old.workspace_id, *old.preview_slug, std::move(host),
                                        old.parent_thread_id, route);
    co_return co_await std::move(create);
  }
  co_return co_await create_route_thread(route, old.workspace_id, std::move(host));
}

}  // namespace qb::workspace::manager
