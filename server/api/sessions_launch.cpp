/*
 * Lists launch sessions for one or many agents and archives or unarchives a single one. Handlers
 * first resolve agent names to canonical ids and decode the input, then settle the workspace path,
 * and only then ask the workspace manager or the launch session store. File and settings work goes
 * through a bounded blocking helper, so the coroutines wait for it without doing it themselves.
 * Listed entries pass through launch_session_infos before they are answered.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/launch_sessions/listing.h"
#include "core/resources/agents.h"
#include "server/api/answers.h"
#include "server/api/api_error.h"
#include "server/api/bodies.h"
#include "server/api/responses.h"
#include "server/api/sessions.h"
#include "server/api/sessions_launch_info.h"

namespace qb::server::api::sessions {

namespace asio = boost::asio;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

namespace {

// Bounded blocking work; a failed or late task is 500 "background task failed".
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, ApiError>> blocking(F fn) {
  // Only the outer result is handled here. When the job itself returns an expected, callers get
  // two layers and must check both, as set_archived does.
  auto done = co_await run_bounded(std::move(fn));
  if (!done) co_return std::unexpected(ApiError{500, std::string(kBackgroundFailed)});
  co_return std::move(*done);
}

// A name that cannot be resolved is the client's mistake, so the lookup's own message is answered
// as 400.
std::expected<std::string, ApiError> resolve_agent(std::string_view name) {
  auto id = resources::canonical_agent_id(name);
  if (!id) return std::unexpected(ApiError{400, std::move(id.error())});
  return std::move(*id);
}

// The normalised path given, else the default workspace of the settings.
asio::awaitable<std::expected<std::filesystem::path, ApiError>> workspace_for(
    std::optional<std::string> path) {
  // Named: g++ 12 mis-moves lambdas built inside a co_await expression.
  auto job = [path = std::move(path)] {
    // An empty text still counts as a given path and is normalised; only an absent value selects
    // the default workspace. Both returns must have the same type, since the lambda's return type
    // is deduced from them.
    if (path) return workspace::manager::normalize_cwd(std::filesystem::path(*path));
    return config::load_settings()->default_workspace;
  };
  co_return co_await blocking(std::move(job));
}

// Returns a shared pointer by value, so the manager stays alive across the caller's awaits. A
// missing manager is 500 here, while the handlers in sessions.cpp answer 503.
std::expected<std::shared_ptr<workspace::manager::WorkspaceManager>, ApiError> manager_of(
    const WebServerState& state) {
  if (!state.channels || !state.channels->workspaces)
    return std::unexpected(ApiError{500, "workspace manager is unavailable"});
  return state.channels->workspaces;
}

// Shared by both archive endpoints, with the flag choosing the direction. All input is checked
// before the store is touched, so a bad agent, body or workspace changes nothing.
asio::awaitable<Response> set_archived(Request& request, bool archived) {
  auto agent = resolve_agent(request.param("agent_id"));
  if (!agent) co_return failure_answer(agent.error());
  auto body = decode_json_body<LaunchSessionArchiveBody>(request);
  if (!body) co_return failure_answer(body.error());
  auto workspace = co_await workspace_for(std::move(body->workspace_path));
  if (!workspace) co_return failure_answer(workspace.error());
  // The job captures copies, so it holds no reference into the request or this coroutine's frame.
  auto job = [agent = *agent, workspace = *workspace,
              session = std::string(request.param("session_id")), archived] {
    return archived ? launch_sessions::archive_session(agent, workspace, session)
                    : launch_sessions::unarchive_session(agent, workspace, session);
  };
  auto done = co_await blocking(std::move(job));
  // The first check covers a task that did not finish, the second an error reported by the store
  // itself. Both answer 500, but only the second carries the store's message.
  if (!done) co_return failure_answer(done.error());
  if (!*done) co_return web_server::text_response(500, done->error());
  co_return web_server::empty_response(204);
}

}  // namespace

asio::awaitable<Response> launch_sessions_batch(const WebServerState& state, Request& request) {
  auto body = decode_json_body<LaunchSessionsBatchBody>(request);
  if (!body) co_return failure_answer(body.error());
  std::vector<std::string> agents;
  for (const auto& name : body->agent_ids) {
    auto agent = resolve_agent(name);
    if (!agent) co_return failure_answer(agent.error());
    // Duplicates are looked for after resolving, so two names for the same agent leave one entry.
    // The first appearance sets the order.
    if (std::ranges::find(agents, *agent) == agents.end()) agents.push_back(std::move(*agent));
  }
  // This comes before the manager is looked up, so an empty agent list gets an empty array even
  // when there is no workspace manager.
  if (agents.empty()) co_return web_server::json_response(200, "[]");
  auto manager = manager_of(state);
  if (!manager) co_return failure_answer(manager.error());

  std::vector<std::filesystem::path> workspaces;
  for (auto& path : body->workspace_paths) {
    auto workspace = co_await workspace_for(std::move(path));
    if (!workspace) co_return failure_answer(workspace.error());
    // Comparing normalised paths with paths_equal keeps a folder that was sent twice from being
    // listed twice, which would repeat its sessions in the answer.
    if (std::ranges::none_of(
            workspaces, [&](const auto& taken) { return config::paths_equal(taken, *workspace); }))
      workspaces.push_back(std::move(*workspace));
  }
  // The list can be empty here only if the client sent no paths, since each path sent was added,
  // matched an earlier one or ended the request.
  if (workspaces.empty()) {
    auto fallback = co_await workspace_for(std::nullopt);
    if (!fallback) co_return failure_answer(fallback.error());
    workspaces.push_back(std::move(*fallback));
  }

  // The limit applies to each pair of agent and workspace, and the joined list is not cut again.
  // With a limit of 25, two agents and three workspaces make six listings and up to 150 entries.
  const std::size_t limit = session_limit(body->limit);
  const bool include_archived = body->include_archived.value_or(false);
  std::vector<launch_sessions::LaunchSessionEntry> entries;
  for (const auto& agent : agents) {
    for (const auto& workspace : workspaces) {
      auto listed =
          co_await (*manager)->list_agent_sessions(agent, workspace, limit, include_archived);
      // One failed listing fails the whole request; entries already gathered are dropped.
      if (!listed) co_return web_server::text_response(500, listed.error().chained());
      std::ranges::move(*listed, std::back_inserter(entries));
    }
  }
  auto items = co_await launch_session_infos(**manager, state.web_channels, std::move(entries));
  if (!items) co_return web_server::text_response(500, items.error());
  // Newest first. The sort is stable, so sessions with equal times stay in the order of agents,
  // then workspaces.
  std::ranges::stable_sort(*items, std::ranges::greater{}, &LaunchSessionInfo::updated_at);
  co_return json_answer(*items);
}

asio::awaitable<Response> list_agent_launch_sessions(const WebServerState& state,
                                                     Request& request) {
  auto agent = resolve_agent(request.param("agent_id"));
  if (!agent) co_return failure_answer(agent.error());
  auto query = decode_query<LaunchSessionListQuery>(request);
  if (!query) co_return failure_answer(query.error());
  auto manager = manager_of(state);
  if (!manager) co_return failure_answer(manager.error());
  auto workspace = co_await workspace_for(std::move(query->workspace_path));
  if (!workspace) co_return failure_answer(workspace.error());
  // With a single listing there is nothing to merge, so the entries stay in the order the manager
  // returned them and are not sorted here.
  auto listed = co_await (*manager)->list_agent_sessions(
      *agent, *workspace, session_limit(query->limit), query->include_archived.value_or(false));
  if (!listed) co_return web_server::text_response(500, listed.error().chained());
  auto items = co_await launch_session_infos(**manager, state.web_channels, std::move(*listed));
  if (!items) co_return web_server::text_response(500, items.error());
  co_return json_answer(*items);
}

asio::awaitable<Response> archive_launch_session(const WebServerState& state, Request& request) {
  (void)state;
  co_return co_await set_archived(request, true);
}

asio::awaitable<Response> unarchive_launch_session(const WebServerState& state, Request& request) {
  (void)state;
  co_return co_await set_archived(request, false);
}

}  // namespace qb::server::api::sessions
