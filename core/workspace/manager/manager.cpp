/*
 * Turns directories into workspaces and keeps the log of workspaces and threads up to date. A
 * directory is first brought to one normal form, then looked up in a projection loaded from the
 * store, through the index and, on a miss, by resolving the stored directories again; a new event
 * is appended when nothing matches. A successful append is followed by a change notice, and a
 * newly registered workspace is returned by folding its own event rather than by reading the log
 * again. Failures of the stores travel as ManagerError values, while states that the code itself
 * rules out throw.
 */
#include "core/workspace/manager/manager.h"

#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config/paths.h"
#include "core/launch_sessions/listing.h"
#include "core/platform/files.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/workspace/threads/runtime/acp_host.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;

// Throws past the std::expected results, so a caller that checks just for ManagerError does not
// see it. Kept for states that no input or failed write should produce.
[[noreturn]] void broken_invariant(const char* text) {
  throw std::logic_error(text);
}

// The last named component of a directory, as a display name; "Workspace" when there is none,
// it is not valid UTF-8, or it is blank.
std::string workspace_name(const stdfs::path& cwd) {
  std::optional<std::string> last;
  // A trailing slash gives an empty last component, which is skipped: "/home/ann/proj/" yields
  // "proj". A ".." clears the name instead of stepping back to the parent, so "/a/b/.." yields
  // "Workspace", not "a". The root has no relative part and also ends as "Workspace".
  for (const auto& part : cwd.relative_path()) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text == ".." ? std::nullopt : std::optional<std::string>(text);
  }
  if (!last || !text::is_valid_utf8(*last)) return "Workspace";
  // Trimming serves the blank test alone; a name with outer spaces is returned with them.
  if (text::trim_unicode_whitespace(*last).empty()) return "Workspace";
  return *last;
}

}  // namespace

std::string ManagerError::chained() const {
  if (!cause) return context;
  return context + ": " + cause->message();
}

WorkspaceId new_workspace_id() {
  return WorkspaceId::create();
}
std::string new_turn_id() {
  return "mat_" + detail::uuid_v4_simple();
}
std::string new_uuid_text() {
  return detail::uuid_v4_hyphenated();
}

stdfs::path normalize_cwd(const stdfs::path& cwd) {
  stdfs::path absolute = cwd;
  if (!cwd.is_absolute()) {
    std::error_code ec;
    // The error_code overload keeps a deleted or unreadable current directory from throwing. In
    // that case the path stays relative and goes on to the canonical step as it is.
    stdfs::path current = stdfs::current_path(ec);
    if (!ec) absolute = current / cwd;
  }
  auto canonical = platform::canonical_path(absolute);
  // With current directory "/home/ann", the input "proj" becomes "/home/ann/proj"; if that cannot
  // be resolved, this absolute form is used in place of the canonical one.
  return strip_verbatim_prefix(canonical ? *canonical : absolute);
}

WorkspaceManager::WorkspaceManager(WorkspaceStore workspace_store,
                                   threads::ThreadStore thread_store,
                                   threads::attachment::AttachmentStoreHandle attachment_store,
                                   RuntimeRegistryHandle runtime_registry,
                                   rt::BroadcastSender<ChangeNotice> changes,
                                   ManagerOptions options)
    : workspace_store_(std::move(workspace_store)),
      thread_store_(std::move(thread_store)),
      attachment_store_(std::move(attachment_store)),
      runtime_registry_(std::move(runtime_registry)),
      changes_(std::move(changes)),
      options_(std::move(options)) {
  // Tests the member, not the parameter, because the parameter has been moved from by now.
  if (!options_.hosts) options_.hosts = threads::runtime::acp_host_factory({});
}

std::shared_ptr<WorkspaceManager> WorkspaceManager::create(const boost::asio::any_io_executor& ex,
                                                           ManagerOptions options) {
  // A structured binding lives until the end of the function, so the unused first receiver is
  // moved into a block of its own and destroyed there. Listeners get theirs later through
  // subscribe().
  auto [changes, first_receiver] = rt::broadcast_channel<ChangeNotice>(kChangeCapacity);
  { auto dropped = std::move(first_receiver); }
  WorkspaceStore workspaces(config::state_file_path("workspaces.jsonl"));
  threads::ThreadStore threads(config::state_file_path("workspace-threads.jsonl"));
  auto attachments =
      threads::attachment::spawn_store(ex, config::state_file_path("route-attachments.jsonl"));
  auto registry = RuntimeRegistryHandle::spawn(ex);
  // The constructor is private, which std::make_shared could not reach, hence the plain new handed
  // straight to the shared_ptr.
  return std::shared_ptr<WorkspaceManager>(
      new WorkspaceManager(std::move(workspaces), std::move(threads), std::move(attachments),
                           std::move(registry), std::move(changes), std::move(options)));
}

void WorkspaceManager::publish_event() const {
  (void)changes_.send(ChangeNotice{});
}

rt::BroadcastReceiver<ChangeNotice> WorkspaceManager::subscribe() const {
  return changes_.subscribe();
}

// Gets the record by folding a single created event instead of filling in fields, so defaults come
// from project_events. A caller that wants the thread recorded passes the result to
// append_workspace_thread.
WorkspaceThread WorkspaceManager::create_thread(WorkspaceId workspace_id,
                                                std::optional<WorkspaceThreadId> parent_thread_id,
                                                threads::HostBinding host_binding,
                                                std::optional<std::string> preview_slug) const {
  auto created = threads::ThreadEvent::created(WorkspaceThreadId::create(), std::move(workspace_id),
                                               std::move(parent_thread_id), std::move(preview_slug),
                                               std::move(host_binding));
  auto projection = threads::project_events({created});
  if (!projection) broken_invariant("single created event should project");
  if (projection->threads.size() != 1) broken_invariant("created thread");
  return projection->threads.begin()->second;
}

boost::asio::awaitable<std::expected<ThreadProjection, ManagerError>>
WorkspaceManager::load_thread_projection() const {
  auto loaded = co_await threads::store::load_projection(thread_store_);
  // The store's error is reduced to its text with no cause attached, so chained() and message()
  // give the same string for a failed read.
  if (!loaded) co_return std::unexpected(ManagerError{loaded.error().message(), std::nullopt});
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::expected<WorkspaceProjection, ManagerError>>
WorkspaceManager::load_workspace_projection() const {
  auto loaded = co_await store::load_projection(workspace_store_);
  if (!loaded) co_return std::unexpected(ManagerError{loaded.error().message(), std::nullopt});
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::expected<std::optional<Workspace>, ManagerError>>
WorkspaceManager::find_workspace(const WorkspaceId& id) const {
  auto projection = co_await load_workspace_projection();
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  const Workspace* found = find_workspace_by_id(*projection, id);
  // The match is copied out because the pointer refers into the projection, which is destroyed
  // when this coroutine ends.
  co_return found ? std::optional<Workspace>(*found) : std::nullopt;
}

namespace {

// The directories of the workspaces that are not archived, in the projection's order.
using StoredDirectories = std::vector<std::pair<WorkspaceId, stdfs::path>>;

// Copies ids and paths so that the search can run on another thread without touching the
// projection.
StoredDirectories stored_directories(const WorkspaceProjection& projection) {
  StoredDirectories out;
  for (const auto& [id, workspace] : projection.workspaces)
    if (!workspace.archived) out.emplace_back(id, workspace.cwd);
  return out;
}

// The first stored directory that normalize_cwd resolves to `cwd`. Blocks on the file system.
std::optional<WorkspaceId> resolve_stored_directories(const StoredDirectories& stored,
                                                      const stdfs::path& cwd) {
  // Two paths count as the same when neither orders before the other under PathOrder; operator==
  // is not used.
  const PathOrder less;
  for (const auto& [id, dir] : stored) {
    // Stored paths are resolved again since the disk may have changed after registration. If
    // "/w/link" was stored and is now a link to "/w/real", a search for "/w/real" finds it here
    // though the index has no such key.
    stdfs::path resolved = normalize_cwd(dir);
    if (!less(resolved, cwd) && !less(cwd, resolved)) return id;
  }
  return std::nullopt;
}

// Goes from path to id and from id to workspace; an id without a workspace counts as a miss. The
// archived flag is not tested, so leaving archived workspaces out relies on the contents of
// cwd_index.
const Workspace* indexed_workspace(const WorkspaceProjection& projection, const stdfs::path& cwd) {
  if (auto it = projection.cwd_index.find(cwd); it != projection.cwd_index.end()) {
    if (auto w = projection.workspaces.find(it->second); w != projection.workspaces.end())
      return &w->second;
  }
  return nullptr;
}

// normalize_cwd on the blocking pool: resolving a folder touches the file system.
boost::asio::awaitable<stdfs::path> normalize_cwd_off_thread(stdfs::path cwd) {
  // The path is moved into the closure, so the task on the pool owns what it reads.
  auto resolving = rt::spawn_blocking([cwd = std::move(cwd)] { return normalize_cwd(cwd); });
  co_return co_await std::move(resolving);
}

// find_workspace_by_cwd with the stored directories resolved on the blocking pool.
boost::asio::awaitable<const Workspace*> find_workspace_by_cwd_off_thread(
    const WorkspaceProjection& projection, const stdfs::path& cwd) {
  // An index hit answers without a trip to the blocking pool. The returned pointer refers into the
  // caller's projection, which must outlive its use.
  if (const Workspace* indexed = indexed_workspace(projection, cwd)) co_return indexed;
  // Captures copies, not references, so the pool never reads the projection or the caller's path.
  auto resolving = rt::spawn_blocking([stored = stored_directories(projection), cwd] {
    return resolve_stored_directories(stored, cwd);
  });
  // The pool hands back an id rather than a pointer, as its list is a copy; the id is then looked
  // up in the caller's projection.
  const std::optional<WorkspaceId> id = co_await std::move(resolving);
  co_return id ? WorkspaceManager::find_workspace_by_id(projection, *id) : nullptr;
}

}  // namespace

// Does the whole search on the calling thread, so an index miss blocks on one resolution per
// stored directory until a match. Coroutines here use the off-thread variant instead.
const Workspace* WorkspaceManager::find_workspace_by_cwd(const WorkspaceProjection& projection,
                                                         const stdfs::path& cwd) {
  if (const Workspace* indexed = indexed_workspace(projection, cwd)) return indexed;
  const auto id = resolve_stored_directories(stored_directories(projection), cwd);
  return id ? find_workspace_by_id(projection, *id) : nullptr;
}

// The result points into the projection and is valid just as long as that entry lives; copy it to
// keep it longer.
const Workspace* WorkspaceManager::find_workspace_by_id(const WorkspaceProjection& projection,
                                                        const WorkspaceId& id) {
  auto it = projection.workspaces.find(id);
  return it == projection.workspaces.end() ? nullptr : &it->second;
}

// Collects the sessions to hide from the thread records first, then filters the agent's listing
// against them. A directory without a workspace hides nothing, and the thread log is then not
// read.
boost::asio::awaitable<
    std::expected<std::vector<launch_sessions::LaunchSessionEntry>, ManagerError>>
WorkspaceManager::list_agent_sessions(std::string agent_id, stdfs::path cwd, std::size_t limit,
                                      bool include_archived) const {
  auto normalizing = normalize_cwd_off_thread(std::move(cwd));
  const stdfs::path dir = co_await std::move(normalizing);
  auto workspaces = co_await load_workspace_projection();
  if (!workspaces) co_return std::unexpected(std::move(workspaces.error()));

  // Sessions that subagents of this agent used in the directory's workspace.
  std::set<std::string> subagent_sessions;
  auto finding = find_workspace_by_cwd_off_thread(*workspaces, dir);
  // The pointer stays valid across the next co_await because the projection it refers to is held
  // in this coroutine's frame.
  if (const Workspace* workspace = co_await std::move(finding)) {
    auto threads = co_await load_thread_projection();
    if (!threads) co_return std::unexpected(std::move(threads.error()));
    for (const auto& [id, thread] : threads->threads) {
      if (thread.workspace_id != workspace->workspace_id) continue;
      for (const auto& [agent_key, agent] : thread.agents) {
        // Sessions of other agents are left out of the set, and an agent entry that has no session
        // yet adds nothing.
        if (agent.agent_id == agent_id && agent.session_id)
          subagent_sessions.insert(*agent.session_id);
      }
    }
  }

  // Asks for the full listing because hidden sessions are removed afterwards. With limit 2 and a
  // listing of A, B, C where A is a subagent's, the result is B and C; limiting here would leave
  // just B.
  auto listing =
      launch_sessions::list_sessions(agent_id, dir, launch_sessions::kNoLimit, include_archived);
  auto listed = co_await std::move(listing);
  std::vector<launch_sessions::LaunchSessionEntry> sessions;
  for (auto& entry : listed) {
    // Checked before the push, so a limit of 0 gives an empty list.
    if (sessions.size() >= limit) break;
    if (!subagent_sessions.contains(entry.session_id)) sessions.push_back(std::move(entry));
  }
  co_return sessions;
}

// Expects the caller to hold registration_lock_ and to have found no matching workspace; nothing
// here checks for duplicates.
boost::asio::awaitable<std::expected<Workspace, ManagerError>> WorkspaceManager::append_registered(
    WorkspaceEvent event, const char* append_context) {
  auto appended = co_await store::append_event(workspace_store_, event);
  if (!appended)
    co_return std::unexpected(ManagerError{append_context, std::move(appended.error())});
  // Sent as soon as the record is in the log, so listeners hear of it even if folding the event
  // below fails.
  publish_event();
  auto projection = store::project_events({event});
  if (!projection) co_return std::unexpected(ManagerError{projection.error().message(), {}});
  const Workspace* workspace = find_workspace_by_id(*projection, event.workspace_id());
  if (workspace == nullptr) broken_invariant("registered workspace");
  co_return *workspace;
}

boost::asio::awaitable<std::expected<Workspace, ManagerError>> WorkspaceManager::register_workspace(
    stdfs::path cwd) {
  auto normalizing = normalize_cwd_off_thread(std::move(cwd));
  // Resolved before the lock is taken, so a slow file system does not hold up other registrations
  // at this step.
  const stdfs::path normalized = co_await std::move(normalizing);
  // Must come before the projection is loaded: two callers that both read first would both miss
  // and register the directory twice.
  auto guard = co_await registration_lock_.lock();
  auto projection = co_await load_workspace_projection();
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  auto finding = find_workspace_by_cwd_off_thread(*projection, normalized);
  if (const Workspace* found = co_await std::move(finding)) co_return *found;
  std::string name = workspace_name(normalized);
  auto event = WorkspaceEvent::registered(new_workspace_id(), normalized, std::move(name), false);
  // Awaiting inside the coroutine keeps the guard alive until the append has finished; it is
  // released when the coroutine ends.
  co_return co_await append_registered(std::move(event), "append workspace");
}

// Takes no lock itself, since both branches acquire registration_lock_ on their own.
boost::asio::awaitable<std::expected<Workspace, ManagerError>>
WorkspaceManager::register_general_workspace(stdfs::path cwd, const RouteKey& route) {
  if (route.channel_kind == "web") co_return co_await ensure_general_workspace(std::move(cwd));
  co_return co_await register_workspace(std::move(cwd));
}

boost::asio::awaitable<std::expected<Workspace, ManagerError>>
WorkspaceManager::ensure_general_workspace(stdfs::path cwd) {
  auto guard = co_await registration_lock_.lock();
  auto projection = co_await load_workspace_projection();
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  const WorkspaceId general = general_workspace_id();
  // The fixed id wins over the directory: once the general workspace is recorded, it is returned
  // whatever `cwd` is, even when archived.
  if (const Workspace* found = find_workspace_by_id(*projection, general)) co_return *found;
  // Done under the lock, unlike in register_workspace, because the directory matters only after
  // the lookup by id has missed.
  auto normalizing = normalize_cwd_off_thread(std::move(cwd));
  const stdfs::path normalized = co_await std::move(normalizing);
  auto finding = find_workspace_by_cwd_off_thread(*projection, normalized);
  // Reusing the directory's workspace writes no general record, so a later call with an
  // unregistered directory can still create one.
  if (const Workspace* found = co_await std::move(finding)) co_return *found;
  auto event = WorkspaceEvent::registered(general, normalized, "General", true);
  co_return co_await append_registered(std::move(event), "append general workspace");
}

boost::asio::awaitable<std::expected<void, ManagerError>> WorkspaceManager::append_workspace_thread(
    const WorkspaceThread& thread) {
  // Held over both the lookup and the append; otherwise two callers with the same thread id could
  // both find it absent and write it twice.
  auto guard = co_await thread_append_lock_.lock();
  auto existing = co_await load_thread(thread.thread_id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  // A thread that is already recorded counts as success, with nothing written and no notice sent.
  // Differences between the given record and the logged one are ignored.
  if (*existing) co_return std::expected<void, ManagerError>{};
  // Just these five values reach the log; other state in the given record is not saved by this
  // call.
  auto created =
      threads::ThreadEvent::created(thread.thread_id, thread.workspace_id, thread.parent_thread_id,
                                    thread.preview_slug, thread.host_binding);
  auto appended = co_await threads::store::append_event(thread_store_, created);
  if (!appended) {
    co_return std::unexpected(ManagerError{"append workspace thread", std::move(appended.error())});
  }
  publish_event();
  co_return std::expected<void, ManagerError>{};
}

// The two layers of the result keep failure and absence apart: an error means the store could not
// be read, an empty optional that it has no such thread. append_workspace_thread relies on this to
// avoid writing after a failed read.
boost::asio::awaitable<std::expected<std::optional<WorkspaceThread>, ManagerError>>
WorkspaceManager::load_thread(const WorkspaceThreadId& id) const {
  auto loaded = co_await threads::store::load_thread(thread_store_, id);
  if (!loaded) co_return std::unexpected(ManagerError{loaded.error().message(), std::nullopt});
  co_return std::move(*loaded);
}

}  // namespace qb::workspace::manager
