/*
 * Coroutines behind the session commands of a chat route: list the sessions it could resume,
 * switch to one of them, or continue one named by a handover code. Switch and pickup both get a
 * runtime from open_external_session and hand it to continue_session, which starts the host and
 * then confirms in the chat. Outcomes the user can act on, such as an unknown id or a failed
 * attachment, are sent as system text and answered with handled(). Failures of the route opening,
 * the code redemption, the agent lookup or the host start go back as an AcpError instead.
 */
#include "core/channels/prompt/handler_sessions.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/workspace/handover/handover.h"

namespace qb::channels::prompt::handler {

namespace {

namespace stdfs = std::filesystem;
using launch_sessions::LaunchSessionEntry;
using workspace::Workspace;
using workspace::manager::ManagerError;
using workspace::manager::WorkspaceManager;
using workspace::threads::runtime::ThreadRuntimeHandle;

constexpr std::string_view kLogTarget = "common::channels::prompt::handler";

// The agents with a session observed by any thread (closed ones too) of the directory's
// workspace, in byte order; empty when no workspace uses the directory.
boost::asio::awaitable<std::expected<std::set<std::string>, ManagerError>> observed_agents(
    const ManagerPtr& manager, stdfs::path dir) {
  // Two projections are read in turn: the workspaces to find the one that uses the directory, then
  // the threads to collect agents from that workspace. The second read is skipped when no
  // workspace matches.
  auto loading = manager->load_workspace_projection();
  auto workspaces = co_await std::move(loading);
  if (!workspaces) co_return std::unexpected(std::move(workspaces.error()));
  // The lambda reads `workspaces` by reference, so it has to finish before this frame ends; the
  // await follows at once. The match comes back as a copy, so the code after the await holds no
  // pointer from the lookup.
  auto finding = rt::spawn_blocking([&workspaces, dir]() -> std::optional<Workspace> {
    const Workspace* found = WorkspaceManager::find_workspace_by_cwd(
        *workspaces, workspace::manager::normalize_cwd(dir));
    return found ? std::optional<Workspace>(*found) : std::nullopt;
  });
  const auto found = co_await std::move(finding);
  std::set<std::string> agents;
  if (!found) co_return agents;
  auto reading = manager->load_thread_projection();
  auto threads = co_await std::move(reading);
  if (!threads) co_return std::unexpected(std::move(threads.error()));
  for (const auto& [id, thread] : threads->threads) {
    if (thread.workspace_id != found->workspace_id) continue;
    for (const auto& [binding, sessions] : thread.agent_sessions) {
      // A binding is an agent together with more than its id, so one agent can appear under
      // several bindings; the set folds them into one entry. A binding with an empty session list
      // adds nothing.
      if (!sessions.empty()) agents.insert(binding.agent_id);
    }
  }
  co_return agents;
}

// The end of a session switch or pickup: a failed attachment is told with `failure` and the
// error; an attached session's runtime is started and, once its host is up, confirmed.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> continue_session(
    const ManagerPtr& manager, const PluginHost& channels, const RouteTarget& route,
    std::expected<ThreadRuntimeHandle, ManagerError> opened, std::string_view failure,
    std::function<std::string(const ThreadRuntimeHandle&)> confirmation) {
  // A failed attachment is a normal reply for the user, so the command still ends as handled. A
  // failed host start below is returned as an error.
  if (!opened) {
    send_system_text(channels, route, std::string(failure) + opened.error().chained());
    co_return handled();
  }
  // The two flags are force_announce on and quiet off.
  auto starting = spawn_runtime_start(manager, channels, route, *opened, true, false);
  auto outcome = co_await std::move(starting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A start that ends in an outcome other than Started gets no confirmation here, yet the command
  // still counts as handled.
  if (*outcome == HostStartOutcome::Started)
    send_system_text(channels, route, confirmation(*opened));
  co_return handled();
}

// Accepts the full id or the short form that session_list_text prints, using the same cut, so that
// what the list shows can be typed back. For "0123456789abcdef" both the whole id and "01234567"
// match, but "0123" does not. The two cuts have to stay the same.
bool matches_reference(const LaunchSessionEntry& session, std::string_view requested) {
  const std::string_view id = session.session_id;
  return id == requested || id.substr(0, text::utf8_prefix_bytes(id, 8)) == requested;
}

}  // namespace

json::Json handled() {
  return json::Json{{"stopReason", "end_turn"}};
}

boost::asio::awaitable<std::vector<LaunchSessionEntry>> list_sessions(
    const ManagerPtr& manager, const ThreadRuntimeStatus& status) {
  // The status's own agent goes first, so it is listed even when no thread has recorded a session
  // for it.
  std::vector<std::string> agents{status.agent_id};
  // A relative directory is resolved against the process's current directory before it is used for
  // the workspace lookup and the listings.
  const stdfs::path dir =
      status.cwd.is_absolute() ? status.cwd : stdfs::current_path() / status.cwd;
  const std::string dir_text = text::path_display(dir);

  auto observing = observed_agents(manager, dir);
  // When the observed agents cannot be read, the listing narrows to the status's agent rather than
  // failing.
  if (auto observed = co_await std::move(observing); observed) {
    for (const auto& agent : *observed) {
      if (std::ranges::find(agents, agent) == agents.end()) agents.push_back(agent);
    }
  } else {
    log::write(log::Level::Warn, kLogTarget,
               "failed to expand session listing across observed agents",
               {{"workspace", dir_text}, {"error", observed.error().chained()}});
  }

  std::vector<LaunchSessionEntry> result;
  for (const auto& agent : agents) {
    // The limit is passed for one agent at a time, so with three agents up to fifteen entries can
    // be asked for before the final cut.
    auto listing = manager->list_agent_sessions(agent, dir, kSessionListLimit, false);
    auto listed = co_await std::move(listing);
    if (!listed) {
      log::write(
          log::Level::Warn, kLogTarget, "failed to list resumable sessions",
          {{"agent_id", agent}, {"workspace", dir_text}, {"error", listed.error().chained()}});
      // One agent's failure leaves the sessions of the others in the result.
      continue;
    }
    std::ranges::move(*listed, std::back_inserter(result));
  }
  // Sorting has to come before the cut, or the newest sessions of a later agent could be lost. The
  // sort is stable, so entries with equal times keep the agent order, the status's agent first.
  std::ranges::stable_sort(result, std::ranges::greater{}, &LaunchSessionEntry::updated_at);
  if (result.size() > kSessionListLimit) result.resize(kSessionListLimit);
  co_return result;
}

// Matches only against what list_sessions returns, at most five entries; a session beyond that is
// answered as not found even by its full id.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> switch_session(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string requested) {
  auto opening = manager->open_route(route.route);
  auto runtime = co_await std::move(opening);
  if (!runtime) co_return std::unexpected(error_text(runtime.error()));
  const auto status = (*runtime)->status();
  auto listing = list_sessions(manager, status);
  const auto sessions = co_await std::move(listing);

  // The pointers refer to elements of `sessions`, which stays unchanged in this frame until the
  // command ends.
  std::vector<const LaunchSessionEntry*> matches;
  for (const auto& session : sessions) {
    if (matches_reference(session, requested)) matches.push_back(&session);
  }
  // Exactly one match is required. Two listed sessions that share a short form are both collected,
  // and the user is asked for the full id.
  if (matches.size() != 1) {
    send_system_text(
        channels, route,
        matches.empty()
            ? "Session '" + requested + "' was not found for the current agent/workspace."
            : "Session '" + requested + "' is ambiguous; use the full session id.");
    co_return handled();
  }
  const LaunchSessionEntry& chosen = *matches.front();

  // The agent and directory come from the chosen entry, which may belong to another agent, while
  // the profile is the one the route had before the switch.
  auto external = manager->open_external_session(route.route, chosen.agent_id, chosen.session_id,
                                                 stdfs::path(chosen.workspace), status.profile_id);
  auto opened = co_await std::move(external);
  // The confirmation runs only after the host has started, and reads the thread id from the opened
  // runtime, since the session may be resumed in a thread other than the earlier one.
  auto continuing =
      continue_session(manager, channels, route, std::move(opened), "Could not switch session: ",
                       [session_id = chosen.session_id](const ThreadRuntimeHandle& runtime) {
                         return "Resumed session " + session_id + " in thread " +
                                runtime->status().thread_id.as_str() + ".";
                       });
  co_return co_await std::move(continuing);
}

boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> pickup_handover(
    ManagerPtr manager, PluginHost channels, RouteTarget route, std::string code) {
  auto redeeming = workspace::handover::redeem_code(std::move(code));
  auto target = co_await std::move(redeeming);
  // Two levels of failure: an error means the redemption itself failed, while an empty target
  // means the code names no session and is only told to the user.
  if (!target) co_return std::unexpected(error_text(target.error()));
  if (!*target) {
    send_system_text(channels, route, "Handover code is invalid or expired.");
    co_return handled();
  }
  // The handover's agent name is mapped to a catalog id before anything is opened; a name that
  // cannot be mapped is reported as invalid parameters, not as an internal error.
  auto agent_id = resources::canonical_agent_id((*target)->agent_kind);
  if (!agent_id)
    co_return std::unexpected(acp::AcpError{acp::kInvalidParams, agent_id.error(), std::nullopt});

  auto external =
      manager->open_external_session(route.route, *agent_id, (*target)->session_id,
                                     stdfs::path((*target)->workspace), (*target)->profile_id);
  auto opened = co_await std::move(external);
  // The text is built in the capture, before the start, so it does not depend on the runtime it is
  // passed.
  auto continuing =
      continue_session(manager, channels, route, std::move(opened), "Could not pickup session: ",
                       [text = "Picked up session " + (*target)->session_id + " with " + *agent_id +
                               "."](const ThreadRuntimeHandle&) { return text; });
  co_return co_await std::move(continuing);
}

}  // namespace qb::channels::prompt::handler
