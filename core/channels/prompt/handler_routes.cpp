/*
 * Carries out the requests that change which thread a route talks to: choosing an agent, entering
 * a workspace, or asking for a new thread. The first two settle the agent or workspace, get a
 * thread runtime from the manager, start its host through one shared helper and confirm to the
 * route in a text, which is sent only when the host really started. The third returns a runtime
 * without starting its host. Manager failures are turned into ACP errors on the way out, except in
 * the third, which passes them on.
 */
#include "core/channels/prompt/handler_routes.h"

#include <utility>

#include "core/agents/preferences/launcher.h"
#include "core/config/settings.h"
#include "core/launch_sessions/profile_id.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/workspace/manager/route_defaults.h"

namespace qb::channels::prompt::handler {

namespace {

namespace stdfs = std::filesystem;
using workspace::Workspace;
using workspace::WorkspaceId;
using workspace::manager::ManagerError;
using workspace::manager::WorkspaceManager;
using workspace::threads::HostBinding;
using workspace::threads::runtime::ThreadRuntimeHandle;

// For input the caller got wrong, such as an unknown agent name, as opposed to failures of the
// manager.
acp::AcpError invalid_params(std::string message) {
  return acp::AcpError{acp::kInvalidParams, std::move(message), std::nullopt};
}

ManagerError text_error(std::string text) {
  return ManagerError{std::move(text), std::nullopt};
}

std::string not_found(std::string_view selector) {
  return "workspace '" + std::string(selector) + "' not found";
}

// The registered, not archived workspace a legacy selector names: "general", an id, or a
// directory (the selector taken as a path from the current directory).
boost::asio::awaitable<std::expected<std::optional<Workspace>, ManagerError>> find_legacy_workspace(
    const ManagerPtr& manager, std::string selector) {
  auto loading = manager->load_workspace_projection();
  auto projection = co_await std::move(loading);
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  // The selector is tried as an id first and as a path only when that finds nothing usable, so an
  // id wins over a directory of the same name.
  const WorkspaceId id =
      selector == "general" ? workspace::general_workspace_id() : WorkspaceId(selector);
  if (const Workspace* found = WorkspaceManager::find_workspace_by_id(*projection, id);
      found && !found->archived)
    co_return *found;
  // Stops before the path lookup, so "general" is never taken for a directory of that name, even
  // when the general workspace is archived.
  if (selector == "general") co_return std::nullopt;
  // The projection can be captured by reference because this coroutine waits for the result and
  // keeps it alive until then. The match is copied out, since the pointer refers into the
  // projection.
  auto finding = rt::spawn_blocking([&projection, selector]() -> std::optional<Workspace> {
    const stdfs::path dir = workspace::manager::normalize_cwd(stdfs::path(selector));
    const Workspace* found = WorkspaceManager::find_workspace_by_cwd(*projection, dir);
    return found ? std::optional<Workspace>(*found) : std::nullopt;
  });
  co_return co_await std::move(finding);
}

}  // namespace

// Sets neither a cancel watcher nor a capture queue, so a replayed transcript is not collected for
// the caller.
boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> spawn_runtime_start(
    const ManagerPtr& manager, const PluginHost& channels, const RouteTarget& route,
    ThreadRuntimeHandle runtime, bool force_announce, bool quiet) {
  HostStartRequest request{.manager = manager,
                           .runtime = std::move(runtime),
                           .channels = channels,
                           .route = route,
                           .cancel = std::nullopt,
                           .capture = std::nullopt,
                           .force_announce = force_announce,
                           .quiet = quiet};
  auto starting = start_host_runtime(std::move(request));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<std::expected<HostBinding, acp::AcpError>> resolve_host_selection(
    const RouteTarget& route, std::string agent, std::optional<std::string> profile) {
  const std::string_view name = text::trim_unicode_whitespace(agent);
  const resources::AgentDef* def = resources::find_agent_def(name);
  if (def == nullptr)
    co_return std::unexpected(invalid_params("Unknown agent '" + std::string(name) + "'"));
  // The binding takes the id from the definition, not the text as typed, so later comparisons of
  // agent ids work on one spelling.
  HostBinding host{def->id, std::nullopt};
  // An explicit profile wins, and the settings are then not read at all.
  if (profile) {
    host.profile_id = launch_sessions::normalize_profile_id(*profile);
    co_return host;
  }
  // Settings and preferences are loaded on a blocking thread to keep the executor free. The
  // channel kind and id are copied into the task.
  auto reading = rt::spawn_blocking([kind = route.route.channel_kind, id = def->id] {
    return workspace::manager::route_profile(kind, id, *config::load_settings(),
                                             agents::preferences::load_agents_prefs());
  });
  host.profile_id = co_await std::move(reading);
  co_return host;
}

// Keeps the route's thread where it can. The same agent only switches profile, another agent on a
// preview route is switched in place, and another agent on any other route gets a new thread, as
// does a route without one.
boost::asio::awaitable<std::expected<void, acp::AcpError>> start_for_route(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string agent,
    std::optional<std::string> profile) {
  auto resolving = resolve_host_selection(route, std::move(agent), std::move(profile));
  auto selection = co_await std::move(resolving);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  const bool preview = workspace::manager::preview_route_id(route.route).has_value();

  std::optional<ThreadRuntimeHandle> runtime;
  // A preview route is opened and so always has a runtime after this step or has failed. Other
  // routes are only looked up, and finding none is no error.
  if (preview) {
    auto opening = manager->open_route(route.route);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(error_text(opened.error()));
    runtime = std::move(*opened);
  } else {
    auto finding = manager->runtime_for_route(route.route);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(error_text(found.error()));
    runtime = std::move(*found);
  }

  std::string message;
  if (runtime) {
    const auto status = (*runtime)->status();
    if (status.agent_id == selection->agent_id) {
      auto switching = (*runtime)->switch_profile(selection->agent_id, selection->profile_id);
      if (auto switched = co_await std::move(switching); !switched)
        co_return std::unexpected(std::move(switched.error()));
      // Profile "work" gives "Switched profile to work."; without a profile the text says
      // "direct".
      message = "Switched profile to " + selection->profile_id.value_or("direct") + ".";
    } else if (preview) {
      auto switching = (*runtime)->switch_agent(selection->agent_id, selection->profile_id);
      if (auto switched = co_await std::move(switching); !switched)
        co_return std::unexpected(std::move(switched.error()));
      message = "Switched agent to " + selection->agent_id + " in thread " +
                (*runtime)->status().thread_id.as_str() + ".";
    } else {
      runtime.reset();  // the route moves to a new thread; the old one stays as it is
    }
  }
  // Reached by a route that had no thread and by one whose runtime was reset above.
  if (!runtime) {
    auto starting = manager->start_general_route_thread(route.route, *selection);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(error_text(started.error()));
    runtime = std::move(*started);
    message = "Switched agent to " + selection->agent_id + " in new thread " +
              (*runtime)->status().thread_id.as_str() + ".";
  }

  // The announcement is not forced: if the host is still live with the same session, the route
  // gets only the text below.
  auto starting = spawn_runtime_start(manager, channels, route, *runtime, false, false);
  auto outcome = co_await std::move(starting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A rejected start has already told the route why, so a success text would contradict it. The
  // call still returns without an error in that case.
  if (*outcome == HostStartOutcome::Started) send_system_text(channels, route, std::move(message));
  co_return std::expected<void, acp::AcpError>{};
}

boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> enter_workspace(
    EnterWorkspace request) {
  const std::string selector(text::trim_unicode_whitespace(request.selector));
  const ManagerPtr& manager = request.manager;

  std::optional<Workspace> chosen;
  // Only a legacy request may name a directory or "general"; otherwise the selector is taken
  // strictly as a workspace id.
  if (request.legacy) {
    auto finding = find_legacy_workspace(manager, selector);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(error_text(found.error()));
    chosen = std::move(*found);
  } else {
    const WorkspaceId id(selector);
    auto finding = manager->find_workspace(id);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(error_text(found.error()));
    // An archived workspace is treated like a missing one and ends in the same "not found" error.
    if (*found && !(*found)->archived) chosen = std::move(*found);
  }
  if (!chosen) co_return std::unexpected(error_text(not_found(selector)));

  auto starting = manager->start_route_thread(request.route.route, chosen->workspace_id);
  auto runtime = co_await std::move(starting);
  if (!runtime) co_return std::unexpected(error_text(runtime.error()));
  // The announcement is forced, so the route hears of the agent's session in the workspace it has
  // just entered whatever the host's state.
  auto start = spawn_runtime_start(manager, request.channels, request.route, *runtime, true, false);
  auto outcome = co_await std::move(start);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (*outcome == HostStartOutcome::Started) {
    send_system_text(
        request.channels, request.route,
        "Entered workspace and started thread " + (*runtime)->status().thread_id.as_str() + ".");
  }
  // Rejected and Cancelled are handed back as they are, with no text from here.
  co_return *outcome;
}

// Replaces the route's thread with a fresh one that keeps its workspace, agent and profile. A
// route without a thread gets the default one, and the reason is then unused.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>> new_thread_for_route(
    const ManagerPtr& manager, const RouteKey& route, std::string reason) {
  auto finding = manager->runtime_for_route(route);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) {
    auto starting = manager->start_default_route_thread(route);
    co_return co_await std::move(starting);
  }

  // Agent and profile are copied now, because the new thread needs them after the old one is
  // closed.
  const auto status = (**found)->status();
  auto loading = manager->load_thread(status.thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded)
    co_return std::unexpected(text_error("thread " + status.thread_id.as_str() + " not found"));
  // Workspace and preview slug are held before the close as well. A thread that fails to load
  // returns above, which leaves the route as it was.
  const auto closed_thread = std::move(**loaded);

  auto closing = manager->close_route(route, std::move(reason));
  if (auto closed = co_await std::move(closing); !closed)
    co_return std::unexpected(std::move(closed.error()));
  // A preview thread is tied to its slug, so the route resumes that preview instead of getting an
  // ordinary thread in the workspace.
  if (closed_thread.preview_slug) {
    auto opening = manager->resume_preview(route, *closed_thread.preview_slug);
    co_return co_await std::move(opening);
  }
  auto creating = manager->create_route_thread(route, closed_thread.workspace_id,
                                               HostBinding{status.agent_id, status.profile_id});
  co_return co_await std::move(creating);
}

}  // namespace qb::channels::prompt::handler
