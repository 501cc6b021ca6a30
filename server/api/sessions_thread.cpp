/*
 * Prepares a workspace thread for the web chat and answers with its ids, agent, profile and
 * folder. init_thread takes one of three roads, tried in this order: a thread id reopens that
 * thread, a session id opens an external agent session, and otherwise a new thread is made. The
 * first two answer from the status of a running thread. The third only stages the thread in the
 * manager's pending map under its web route. Failures on each road come back as status 400.
 */
#include "server/api/sessions_thread.h"

#include <utility>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/settings.h"
#include "core/launch_sessions/profile_id.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/workspace/roots/roots.h"

namespace qb::server::api::sessions {
namespace {

namespace manager_ns = workspace::manager;
using workspace::WorkspaceThreadId;

std::unexpected<ApiError> refuse(std::string text) {
  return std::unexpected(ApiError{400, std::move(text)});
}

// The chat id follows from the thread id alone, so a thread reopened later gets the same chat id
// as when it was new.
std::string chat_id_of(const WorkspaceThreadId& id) {
  return "ws_" + id.as_str();
}

// What the new-thread and external-session roads read from the settings, off the runtime thread.
struct ThreadDefaults {
  std::filesystem::path workspace;
  std::optional<std::string> profile;
};

// The profile of a new thread: the given one normalised, else the launcher preferences'.
ThreadDefaults read_defaults(const std::string& agent, std::optional<std::string> workspace_path,
                             std::optional<std::string> profile_id, bool new_thread) {
  ThreadDefaults out;
  out.workspace = workspace_path ? workspace::roots::normalize_workspace_path(*workspace_path)
                                 : config::load_settings()->default_workspace;
  // For an external session only the folder is wanted, so the profile stays empty and the launcher
  // preferences are not loaded.
  if (!new_thread) return out;
  out.profile = launch_sessions::normalize_optional_profile_id(profile_id);
  // A given profile that normalises to none is treated like a missing one and falls back to the
  // preferences.
  if (!out.profile) {
    auto [settings, prefs] = ::qb::agents::preferences::load_settings_with_prefs();
    out.profile = launch_sessions::normalize_optional_profile_id(
        ::qb::agents::preferences::resolve_agent_profile(prefs, settings, agent));
  }
  return out;
}

boost::asio::awaitable<std::expected<WorkspaceThreadInitResponse, ApiError>> open_existing(
    manager_ns::WorkspaceManager& manager, std::string thread_text) {
  const WorkspaceThreadId id(thread_text);
  auto loading = manager.load_thread(id);
  auto loaded = co_await std::move(loading);
  // The result has two layers: the outer one holds a failure to load, the inner one is empty when
  // no such thread exists.
  if (!loaded) co_return refuse(loaded.error().message());
  if (!*loaded) co_return refuse("thread " + thread_text + " not found");
  manager_ns::WorkspaceThread thread = std::move(**loaded);
  // The awaitable refers to its arguments until it has run.
  const manager_ns::RouteKey route = manager_ns::web_route_key(id);
  // The web route is bound before the runtime starts. This call also reads the workspace id out of
  // thread, which is moved away in the next step.
  auto attaching = manager.attach_route(route, thread.workspace_id, id);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return refuse(attached.error().message());
  auto starting = manager.start_thread_runtime(std::move(thread));
  auto runtime = co_await std::move(starting);
  if (!runtime) co_return refuse(runtime.error().message());
  co_return thread_init_response((*runtime)->status());
}

}  // namespace

WorkspaceThreadInitResponse thread_init_response(
    const workspace::threads::runtime::ThreadRuntimeStatus& status) {
  WorkspaceThreadInitResponse out;
  out.thread_id = status.thread_id.as_str();
  out.chat_id = chat_id_of(status.thread_id);
  out.agent_id = status.agent_id;
  out.profile_id = status.profile_id;
  out.session_id = status.session_id;
  out.workspace = text::path_display(status.cwd);
  return out;
}

boost::asio::awaitable<std::expected<WorkspaceThreadInitResponse, ApiError>> init_thread(
    manager_ns::WorkspaceManager& manager, WorkspaceThreadInitRequest input) {
  // A thread id outranks the other fields, which are then not looked at. A blank one counts as
  // absent.
  if (auto thread = text::non_blank(input.thread_id)) {
    auto opening = open_existing(manager, std::move(*thread));
    co_return co_await std::move(opening);
  }
  auto agent = resources::canonical_agent_id(input.agent_id.value_or(""));
  if (!agent) co_return refuse(std::move(agent.error()));
  const auto session = text::non_blank(input.session_id);
  // The external-session road resolves its profile itself.
  auto read = [agent = *agent, path = input.workspace_path, profile = input.profile_id,
               new_thread = !session] { return read_defaults(agent, path, profile, new_thread); };
  // Settings and paths are read from disk, so this runs on a blocking thread. The closure holds
  // copies, which leaves input intact for the session road below.
  auto reading = rt::spawn_blocking(std::move(read));
  auto defaults = co_await std::move(reading);
  if (session) {
    auto opening =
        manager.open_external_web_session(*agent, *session, defaults.workspace, input.profile_id);
    auto runtime = co_await std::move(opening);
    if (!runtime) co_return refuse(runtime.error().message());
    co_return thread_init_response((*runtime)->status());
  }

  auto registering = manager.register_workspace(defaults.workspace);
  auto registered = co_await std::move(registering);
  if (!registered) co_return refuse(registered.error().message());
  manager_ns::WorkspaceThread thread =
      manager.create_thread(registered->workspace_id, std::nullopt,
                            workspace::threads::HostBinding{*agent, defaults.profile});
  // Filled in before the thread is moved into the map. The session id stays unset, since a new
  // thread has no agent session yet.
  WorkspaceThreadInitResponse out;
  out.thread_id = thread.thread_id.as_str();
  out.chat_id = chat_id_of(thread.thread_id);
  out.agent_id = *agent;
  out.profile_id = defaults.profile;
  out.workspace = text::path_display(registered->cwd);
  {
    // The inner block ends the lock's life before the function returns. The key is computed before
    // the map takes over the thread, and an entry already under that key would be replaced.
    auto staged = co_await manager.pending_route_threads().lock();
    staged->insert_or_assign(manager_ns::web_route_key(thread.thread_id), std::move(thread));
  }
  co_return out;
}

}  // namespace qb::server::api::sessions
