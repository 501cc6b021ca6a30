// Preview conversations: the threads that carry a preview's slug, reached through the web route
// "ws_preview_<slug>". They keep no state of their own beyond the thread log, the route
// attachments and the preview registry. No rollback: a thread written before a failed attach
// stays open with its slug, and the next opening finds and attaches it.

#include <string>
#include <utility>

#include "core/previews/store.h"
#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {
namespace {

// For errors that start here and have no underlying cause; the message is all the caller gets.
ManagerError text_error(std::string message) {
  return ManagerError{std::move(message), std::nullopt};
}

std::string gone_text(std::string_view slug) {
  return "Preview " + std::string(slug) + " no longer exists";
}

}  // namespace

// The slug "site" gives the chat id "ws_preview_site" on the web channel. The same slug always
// gives the same key, which is how a later opening finds the earlier attachment.
RouteKey preview_route_key(std::string_view slug) {
  RouteKey key;
  key.channel_kind = "web";
  key.channel_instance_id = "web";
  key.chat_id = "ws_preview_" + std::string(slug);
  return key;
}

// An open thread wins over a closed one, even a newer one: with a closed thread updated at 12:00
// and an open one at 09:00, the open one is chosen. Closed threads count only when no open one has
// the slug. The result points into `projection` and is null when no thread matches, so it must not
// outlive the projection.
const WorkspaceThread* choose_preview_thread(const ThreadProjection& projection,
                                             std::string_view slug) {
  const WorkspaceThread* best = nullptr;
  const WorkspaceThread* best_open = nullptr;
  // The map visits thread ids in ascending byte order, so a tie keeps the smaller id.
  for (const auto& [id, thread] : projection.threads) {
    if (!thread.preview_slug || *thread.preview_slug != slug) continue;
    // The strict comparison is what makes the first thread visited win a tie.
    if (!best || thread.updated_at > best->updated_at) best = &thread;
    if (thread.status != threads::ThreadStatus::Closed &&
        (!best_open || thread.updated_at > best_open->updated_at))
      best_open = &thread;
  }
  return best_open ? best_open : best;
}

boost::asio::awaitable<std::expected<std::optional<WorkspaceThread>, ManagerError>>
WorkspaceManager::find_preview_thread(std::string_view slug) const {
  auto projection = co_await load_thread_projection();
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  // Returned as a copy, because the projection ends with this coroutine.
  if (const auto* chosen = choose_preview_thread(*projection, slug))
    co_return std::optional<WorkspaceThread>(*chosen);
  co_return std::optional<WorkspaceThread>();
}

// Writes the thread to the log, attaches the route, then starts the runtime, and stops at the
// first step that fails. `route` is held by reference, so the caller must keep it alive until this
// has finished.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::create_preview_thread(WorkspaceId workspace_id, std::string slug,
                                        threads::HostBinding host,
                                        std::optional<WorkspaceThreadId> parent_thread_id,
                                        const RouteKey& route) {
  WorkspaceThread thread = create_thread(std::move(workspace_id), std::move(parent_thread_id),
                                         std::move(host), std::move(slug));
  auto appended = co_await append_workspace_thread(thread);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  auto attached = co_await attach_route(route, thread.workspace_id, thread.thread_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // The thread is moved only here, since the attach above still reads its ids.
  auto start = start_thread_runtime(std::move(thread));
  co_return co_await std::move(start);
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_preview_runtime(WorkspaceThread thread, const RouteKey& route,
                                        std::string slug) {
  if (thread.status == threads::ThreadStatus::Closed) {
    // The closed thread stays as it is; the conversation goes on in a successor.
    auto create = create_preview_thread(thread.workspace_id, std::move(slug), thread.host_binding,
                                        thread.parent_thread_id, route);
    co_return co_await std::move(create);
  }
  // Attached again even if the route already points here, because an earlier opening may have
  // logged the thread and then failed to attach it.
  auto attached = co_await attach_route(route, thread.workspace_id, thread.thread_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  auto start = start_thread_runtime(std::move(thread));
  co_return co_await std::move(start);
}

// Continues an existing conversation and never starts a first one: without a thread for the slug
// it fails, where `open_preview` would create one. A closed thread is still continued through a
// successor. `slug` is a view, so its text must stay alive across the waits.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::resume_preview(const RouteKey& route, std::string_view slug) {
  if (!previews::store::get_preview(slug)) co_return std::unexpected(text_error(gone_text(slug)));
  auto found = co_await find_preview_thread(slug);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(
        text_error("Preview " + std::string(slug) + " conversation is not initialized"));
  auto start = start_preview_runtime(std::move(**found), route, std::string(slug));
  co_return co_await std::move(start);
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::open_preview(std::string slug,
                               std::optional<WorkspaceThreadId> parent_thread_id) {
  // Held until the opening has finished, on every return path. Two openings of one new preview
  // therefore run in turn, and the second finds what the first created instead of logging another
  // thread. The lock is shared by all slugs.
  auto guard = co_await preview_open_lock_.lock();
  const auto entry = previews::store::get_preview(slug);
  if (!entry) co_return std::unexpected(text_error(gone_text(slug)));
  const RouteKey route = preview_route_key(slug);

  // The cheapest case comes first: a runtime that the route already leads to is returned as it is.
  auto current = co_await runtime_for_route(route);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (*current) co_return std::move(**current);

  auto found = co_await find_preview_thread(slug);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An existing conversation takes precedence over `parent_thread_id`, which matters only when a
  // first thread has to be created.
  if (*found) {
    auto start = start_preview_runtime(std::move(**found), route, slug);
    co_return co_await std::move(start);
  }

  // A parent that was asked for but is not in the log is an error; there is no fallback to the
  // preview's own folder.
  if (parent_thread_id) {
    auto parent = co_await load_thread(*parent_thread_id);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    if (!*parent)
      co_return std::unexpected(text_error("thread " + parent_thread_id->as_str() + " not found"));
    // A closed parent still gives its workspace and host.
    auto create = create_preview_thread((*parent)->workspace_id, slug, (*parent)->host_binding,
                                        (*parent)->thread_id, route);
    co_return co_await std::move(create);
  }

  // Without a parent, the workspace comes from the folder in the preview's registry entry.
  // Registering a known folder returns its existing workspace, so this is fine to repeat after a
  // failed attempt.
  auto registering = register_workspace(entry->workspace);
  auto workspace = co_await std::move(registering);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto resolving = resolve_route_defaults(route);
  // No parent to copy a host from, so agent and profile come from the defaults for this route.
  const RouteDefaults defaults = co_await std::move(resolving);
  auto create = create_preview_thread(workspace->workspace_id, slug,
                                      threads::HostBinding{defaults.agent_id, defaults.profile_id},
                                      std::nullopt, route);
  co_return co_await std::move(create);
}

}  // namespace qb::workspace::manager
