/*
 * Brings an earlier session back into a chat. resume_task asks resolve_resume for a target; with
 * one, the route is attached to the session's thread and a host started, and without one,
 * restart_same_session may start the host of the session already running. Since a missing target
 * can also mean unreadable settings, that second path checks the live status before it acts. The
 * replay decision comes before the host start, because the subscriber queue is handed over only
 * for a replay. Problems for the user are posted on the route, while a ChatError travels up to
 * resume_task and is logged.
 */
#include "core/channels/transport_websocket/chat_resume.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/key_pair.h"
#include "core/channels/transport_websocket/chat_actions.h"
#include "core/launch_sessions/listing.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::channels::transport_websocket {

namespace {

using workspace::threads::runtime::ThreadRuntimeStatus;

// The route's thread status (the route opened when it has no thread), or none.
boost::asio::awaitable<std::optional<ThreadRuntimeStatus>> open_status(const ChatServices& services,
                                                                       const RouteKey& route) {
  // A failed open is folded into none and its error dropped: resolve_resume then falls back to the
  // settings, and replay_wanted to a full replay.
  auto runtime = co_await services.workspaces->open_route(route);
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
    // The first entry with the id decides, and equal times count as up to date: against a client
    // copy from 500, an entry at 500 gives false and one at 501 gives true.
    if (entry.session_id == session_id) co_return entry.updated_at > cache_updated_at;
  }
  // A session that is not listed has no time to compare, so the client is sent the history.
  co_return true;
}

// The connection's queue when the history is to be replayed into it. (A function, not a
// conditional inside the awaited call: g++ 12 destroys such a temporary twice in a coroutine.)
std::optional<SubscriberSender> capture_if(bool replay, const SubscriberSender& events) {
  if (!replay) return std::nullopt;
  return events;
}

// Both resume paths write this entry before they start the host, so it marks the attempt and does
// not show that the host came up.
void log_resume(const RouteKey& route, const std::string& session_id, bool replay,
                const std::string& thread_id) {
  log::write(log::Level::Info, kChatLogTarget, "web chat session resumed",
             {{"route", key_pair::to_string(route)},
              {"session", session_id},
              {"replay", replay ? "true" : "false"},
              {"thread", thread_id}});
}

// The resume of a route that already runs the session: its host is started again (with the
// history when asked) when the runtime still runs that session with the asked agent and profile.
boost::asio::awaitable<ChatResult<void>> restart_same_session(
    const ChatServices& services, const RouteKey& route, const SubscriberSender& events,
    const WebInput::ResumeSession& request, const std::optional<std::string>& agent) {
  // An explicit flag wins and cache_updated_at is then ignored; the true is only a starting value
  // that replay_wanted overwrites when the request has no flag.
  bool replay = request.replay.value_or(true);
  if (!request.replay)
    replay = co_await replay_wanted(services, request.cache_updated_at, route, request.session_id);
  // The status is read afresh because the route may have changed during the awaits since
  // resolve_resume looked at it. Any mismatch below ends as a success and leaves the runtime
  // alone.
  auto runtime = co_await services.workspaces->runtime_for_route(route);
  if (!runtime || !*runtime) co_return ChatResult<void>{};
  const ThreadRuntimeStatus status = (**runtime)->status();
  if (status.session_id != request.session_id) co_return ChatResult<void>{};
  // Agent and profile are compared only when the caller gave one; otherwise whatever the runtime
  // has is accepted.
  if (agent && status.agent_id != *agent) co_return ChatResult<void>{};
  if (request.profile_id && status.profile_id != request.profile_id) co_return ChatResult<void>{};
  log_resume(route, request.session_id, replay, status.thread_id.as_str());
  auto started = co_await start_route_host(services, route, capture_if(replay, events));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return ChatResult<void>{};
}

// The resume of a target: the route attached to the session's thread, then its host started.
boost::asio::awaitable<ChatResult<void>> resume_target(const ChatServices& services,
                                                       const RouteKey& route,
                                                       const SubscriberSender& events,
                                                       const WebInput::ResumeSession& request,
                                                       const ResumeTarget& target) {
  // With neither a flag nor a time, the history is sent. The listing is asked with the target's
  // own agent and folder instead of through replay_wanted, because the route is not yet attached
  // to the target's thread and its status may describe another one.
  bool replay = true;
  if (request.replay) {
    replay = *request.replay;
  } else if (request.cache_updated_at) {
    replay = co_await replay_from_listing(target.agent_id, target.workspace, target.session_id,
                                          *request.cache_updated_at);
  }
  // This has to precede the host start: the web channel owner binds a session to a route on
  // SessionReady only when the route already has an agent, and without that binding has_session
  // stays false.
  auto recorded = owned(co_await services.web.set_route_agent(route, target.agent_id));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto opened = co_await services.workspaces->open_external_session(
      route, target.agent_id, target.session_id, target.workspace, target.profile_id);
  if (!opened) {
    // The user is told here, so the caller gets a success; an error result would only be logged by
    // resume_task.
    post_failure(services, route, opened.error().chained());
    co_return ChatResult<void>{};
  }
  log_resume(route, target.session_id, replay, (*opened)->status().thread_id.as_str());
  auto started = co_await start_route_host(services, route, capture_if(replay, events));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The session check below is for a host that this call started; other outcomes return without a
  // text.
  if (*started != prompt::handler::HostStartOutcome::Started) co_return ChatResult<void>{};
  // Read again, as the start may have changed the session. With target s1 and s2 running, the text
  // says that the agent started s2 instead; with no session id yet, it says "a new session".
  const std::optional<std::string> running = (*opened)->status().session_id;
  if (running == target.session_id) co_return ChatResult<void>{};
  post_system_text(services, route,
                   fmt::format("Could not resume session {}; agent started {} instead.",
                               target.session_id, running ? *running : "a new session"));
  co_return ChatResult<void>{};
}

}  // namespace

boost::asio::awaitable<std::optional<ResumeTarget>> resolve_resume(
    const ChatServices& services, const RouteKey& route, std::optional<std::string> agent,
    std::optional<std::string> profile_id, std::string session_id,
    std::optional<std::string> workspace) {
  const std::optional<ThreadRuntimeStatus> status = co_await open_status(services, route);
  std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
  if (!snapshot) co_return std::nullopt;
  // The first source that has an agent wins: the argument, then the route's thread, then the
  // preferences. The thread is skipped only when the route could not be opened.
  std::string candidate =
      agent    ? *agent
      : status ? status->agent_id
               : agents::preferences::resolve_agent_id(snapshot->prefs, snapshot->settings);
  auto canonical = resources::canonical_agent_id(candidate);
  if (!canonical) {
    post_failure(services, route, canonical.error());
    co_return std::nullopt;
  }
  std::optional<std::string> profile = profile_id;
  // The thread's profile carries over only while the agent stays the same; a switch to another
  // agent with no profile given leaves it empty.
  if (!profile && status && status->agent_id == *canonical) profile = status->profile_id;
  // For the same agent an omitted profile was just filled from the thread, so only a profile that
  // was asked for can differ. If the thread runs s1 with p1, asking for s1 alone gives none, while
  // s1 with p2 gives a target.
  if (status && status->session_id == session_id && status->agent_id == *canonical &&
      (!profile || status->profile_id == profile))
    co_return std::nullopt;
  // A folder that was passed in wins over the thread's own; the default workspace serves only when
  // the route could not be opened.
  std::string folder = workspace ? *workspace
                       : status  ? text::path_display(status->cwd)
                                 : text::path_display(snapshot->settings.default_workspace);
  co_return ResumeTarget{std::move(*canonical), std::move(session_id), std::move(folder),
                         std::move(profile)};
}

boost::asio::awaitable<bool> replay_wanted(const ChatServices& services,
                                           std::optional<std::uint64_t> cache_updated_at,
                                           const RouteKey& route, const std::string& session_id) {
  // Without a time the answer needs neither an open route nor a listing.
  if (!cache_updated_at) co_return true;
  const std::optional<ThreadRuntimeStatus> status = co_await open_status(services, route);
  if (!status) co_return true;
  co_return co_await replay_from_listing(status->agent_id, text::path_display(status->cwd),
                                         session_id, *cache_updated_at);
}

boost::asio::awaitable<void> resume_task(ChatServices services, RouteKey route,
                                         SubscriberSender events, WebInput::ResumeSession request) {
  std::optional<std::string> agent;
  bool unknown_agent = false;
  if (request.agent) {
    if (auto canonical = resources::canonical_agent_id(*request.agent))
      agent = std::move(*canonical);
    else
      unknown_agent = true;
  }
  std::optional<ResumeTarget> target = co_await resolve_resume(
      services, route, agent, request.profile_id, request.session_id, request.session_workspace);
  // Starts as a success, so nothing is logged when neither branch below runs.
  ChatResult<void> done;
  if (target) {
    done = co_await resume_target(services, route, events, request, *target);
  } else if (!unknown_agent) {
    done = co_await restart_same_session(services, route, events, request, agent);
  }
  if (!done)
    log::write(log::Level::Error, kChatLogTarget, "chat session resume ended",
               {{"error", done.error().message()}, {"route", key_pair::to_string(route)}});
}

}  // namespace qb::channels::transport_websocket
