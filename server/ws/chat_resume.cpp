/*
 * Moves a chat route to the session a client asks to resume, or starts the host of a thread that
 * is already on it. resume_task drives the work: resolve_resume compares the request with the
 * route's thread and gives a target or none. A target is opened as an external session on the
 * route; without one the live runtime is checked against the request again. Both ways settle the
 * replay before start_host, because the history goes into the queue handed over at the start.
 */
#include "server/ws/chat_resume.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/transport_websocket/chat_actions.h"
#include "core/launch_sessions/listing.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::server::ws::chat {

namespace {

namespace websocket = channels::transport_websocket;
using workspace::threads::runtime::ThreadRuntimeStatus;

// The route's thread status (the route opened when it has no thread), or none.
boost::asio::awaitable<std::optional<ThreadRuntimeStatus>> open_status(const ChatServices& services,
                                                                       const RouteKey& route) {
  auto runtime = co_await services.workspaces()->open_route(route);
  // A failed open counts as no status and posts nothing; the callers then fall back to the
  // settings or to a full replay.
  if (!runtime) co_return std::nullopt;
  co_return (*runtime)->status();
}

// The replay decision for a listed session: no only when it is listed with an update time not
// later than the client's copy.
boost::asio::awaitable<bool> replay_from_listing(std::string agent, std::string workspace,
                                                 std::string session_id,
                                                 std::uint64_t cache_updated_at) {
  const std::vector<launch_sessions::LaunchSessionEntry> sessions =
      co_await launch_sessions::list_sessions(std::move(agent), std::move(workspace),
                                              std::numeric_limits<std::size_t>::max(), true);
  for (const auto& entry : sessions) {
    // Equal times mean the client's copy is current: with a copy of 100, an entry updated at 100
    // gives no replay and one at 101 does.
    if (entry.session_id == session_id) co_return entry.updated_at > cache_updated_at;
  }
  co_return true;
}

// The start of the route's host (its session loaded), with the replay into `events` when asked.
boost::asio::awaitable<std::expected<bool, std::string>> start_host(
    const ChatServices& services, const RouteKey& route, std::optional<SubscriberSender> events) {
  channels::RouteTarget target{route, std::nullopt};
  auto started = co_await websocket::start_route_host(services.workspaces(), services.host(),
                                                      std::move(target), std::move(events));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // False is a success too: the call went through without a start, and resume_task then skips its
  // check of the running session.
  co_return *started == channels::prompt::handler::HostStartOutcome::Started;
}

// The connection's queue when the history is to be replayed into it. (A function, not a
// conditional inside the awaited call: g++ 12 destroys such a temporary twice in a coroutine.)
std::optional<SubscriberSender> capture_if(bool replay, const SubscriberSender& events) {
  if (!replay) return std::nullopt;
  return events;
}

}  // namespace

// None has two meanings: the thread is already on the session, or the settings or the agent could
// not be resolved. The caller must look at the live runtime to tell them apart.
boost::asio::awaitable<std::optional<ResumeTarget>> resolve_resume(
    const ChatServices& connection, const RouteKey& route, std::optional<std::string> agent,
    std::optional<std::string> profile_id, std::string session_id,
    std::optional<std::string> workspace) {
  const std::optional<ThreadRuntimeStatus> status = co_await open_status(connection, route);
  std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
  if (!snapshot) co_return std::nullopt;
  std::string candidate =
      agent    ? *agent
      : status ? status->agent_id
               : agents::preferences::resolve_agent_id(snapshot->prefs, snapshot->settings);
  auto canonical = resources::canonical_agent_id(candidate);
  if (!canonical) {
    post_failure(connection, route, canonical.error());
    co_return std::nullopt;
  }
  std::optional<std::string> profile = profile_id;
  // The thread's profile carries over only to the same agent: a thread on agent A with profile p,
  // asked for agent B without a profile, gives a target with no profile.
  if (!profile && status && status->agent_id == *canonical) profile = status->profile_id;
  // A request without a profile has taken over the thread's by now, so on the same session and
  // agent only a different explicit profile leads to a target. A different workspace alone does
  // not.
  if (status && status->session_id == session_id && status->agent_id == *canonical &&
      (!profile || status->profile_id == profile))
    co_return std::nullopt;
  std::string folder = workspace ? *workspace
                       : status  ? text::path_display(status->cwd)
                                 : text::path_display(snapshot->settings.default_workspace);
  co_return ResumeTarget{std::move(*canonical), std::move(session_id), std::move(folder),
                         std::move(profile)};
}

boost::asio::awaitable<bool> replay_wanted(const ChatServices& connection,
                                           std::optional<std::uint64_t> cache_updated_at,
                                           const RouteKey& route, const std::string& session_id) {
  if (!cache_updated_at) co_return true;
  const std::optional<ThreadRuntimeStatus> status = co_await open_status(connection, route);
  if (!status) co_return true;
  co_return co_await replay_from_listing(status->agent_id, text::path_display(status->cwd),
                                         session_id, *cache_updated_at);
}

boost::asio::awaitable<void> resume_task(ChatServices connection, RouteKey route,
                                         SubscriberSender events, WebInput::ResumeSession request) {
  std::optional<std::string> agent;
  // An unknown name leaves agent empty, so resolve_resume works with the thread's or the settings'
  // agent; the flag only counts when no target comes back.
  bool unknown_agent = false;
  if (request.agent) {
    if (auto canonical = resources::canonical_agent_id(*request.agent))
      agent = std::move(*canonical);
    else
      unknown_agent = true;
  }
  std::optional<ResumeTarget> target = co_await resolve_resume(
      connection, route, agent, request.profile_id, request.session_id, request.session_workspace);
  if (!target) {
    if (unknown_agent) co_return;
    bool replay = request.replay.value_or(true);
    if (!request.replay)
      replay =
          co_await replay_wanted(connection, request.cache_updated_at, route, request.session_id);
    // The runtime is looked up anew, since the missing target may stand for a failure and the
    // thread may have changed during the awaits. Without the checks below, a session other than
    // the requested one could be started.
    auto runtime = co_await connection.workspaces()->runtime_for_route(route);
    if (!runtime || !*runtime) co_return;
    const ThreadRuntimeStatus status = (**runtime)->status();
    if (status.session_id != request.session_id) co_return;
    if (agent && status.agent_id != *agent) co_return;
    if (request.profile_id && status.profile_id != request.profile_id) co_return;
    auto started = co_await start_host(connection, route, capture_if(replay, events));
    if (!started) post_failure(connection, route, started.error());
    co_return;
  }

  bool replay = true;
  // An explicit choice wins; otherwise the listing is read under the target's agent and workspace,
  // as the route's thread may still be on others. With neither a choice nor a copy, the history is
  // replayed.
  if (request.replay) {
    replay = *request.replay;
  } else if (request.cache_updated_at) {
    replay = co_await replay_from_listing(target->agent_id, target->workspace, target->session_id,
                                          *request.cache_updated_at);
  }
  must(co_await connection.web().set_route_agent(route, target->agent_id));
  auto opened = co_await connection.workspaces()->open_external_session(
      route, target->agent_id, target->session_id, target->workspace, target->profile_id);
  if (!opened) {
    post_failure(connection, route, opened.error().chained());
    co_return;
  }
  auto started = co_await start_host(connection, route, capture_if(replay, events));
  if (!started) {
    post_failure(connection, route, started.error());
    co_return;
  }
  if (!*started) co_return;
  // Read after the start, because the agent may have begun another session than the one asked for:
  // asked for s-1 and running s-2, the chat is told that s-1 could not be resumed and s-2 was
  // started instead.
  const std::optional<std::string> running = (*opened)->status().session_id;
  if (running == target->session_id) co_return;
  post_system_text(connection, route,
                   fmt::format("Could not resume session {}; agent started {} instead.",
                               target->session_id, running ? *running : "a new session"));
}

}  // namespace qb::server::ws::chat
