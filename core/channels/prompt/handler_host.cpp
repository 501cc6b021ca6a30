/*
 * Brings a route's thread host up and then tells the route about it. A start checks that the agent
 * can run over ACP, stores the route's attachment when no host is live, and lets the runtime start
 * or reuse the host. Two status readings frame that step: the earlier one decides what counts as
 * new, the later one supplies the agent's reported name and the multi-agent turns. A captured
 * replay is queued first, then agent, session and session info go to the channels, and a local
 * chat gets turns and subagent transcripts last.
 */
#include "core/channels/prompt/handler_host.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/channels/bridge_handler.h"
#include "core/channels/key_pair.h"
#include "core/channels/prompt/handler_replay.h"
#include "core/launch_sessions/listing.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::channels::prompt::handler {

namespace {

namespace asio = boost::asio;
using acp::AcpError;
using workspace::threads::attachment::RouteAttachmentEvent;
using workspace::threads::attachment::RouteVisibility;
using workspace::threads::runtime::ThreadRuntimeStatus;

constexpr std::string_view kTarget = "common::channels::prompt::handler";

using Attached = std::expected<void, std::string>;

// Attaches the route to the thread for a host start, unless it is attached hidden or already
// attached visibly to this thread. The error is the failure with its causes.
asio::awaitable<Attached> attach_route_for_host_start(
    const workspace::manager::WorkspaceManager& manager, const RouteKey& route,
    const workspace::WorkspaceThreadId& thread_id) {
  auto snapshot = co_await manager.attachment_store().snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error().chained());
  // A visible attachment to another thread falls through to the append below, so the route moves
  // to this thread. A hidden one stays even when it names another thread.
  if (auto it = snapshot->find(route); it != snapshot->end()) {
    if (it->second.visibility == RouteVisibility::Hidden || it->second.thread_id == thread_id)
      co_return Attached{};
  }
  // The attach event needs the thread's workspace id. A failed load and a thread that does not
  // exist are separate cases: the first is the outer error, the second an empty value.
  auto thread = co_await manager.load_thread(thread_id);
  if (!thread) co_return std::unexpected(thread.error().chained());
  if (!*thread) co_return std::unexpected("thread " + thread_id.as_str() + " not found");
  auto event = RouteAttachmentEvent::attached(route, (*thread)->workspace_id, thread_id);
  auto appended = co_await manager.attachment_store().append(event);
  if (!appended)
    co_return std::unexpected("append route attach for host start: " + appended.error().chained());
  // Reached only after a successful append, so no event goes out when the route stays as it was or
  // the append fails.
  manager.publish_event();
  co_return Attached{};
}

// The agent's name and version as its live host reported them; the thread's agent id and no
// version without that report.
std::pair<std::string, std::string> agent_name_and_version(const ThreadRuntimeStatus& status) {
  if (status.live_host && status.live_host->is_object()) {
    auto info = status.live_host->find("agentInfo");
    if (info != status.live_host->end() && info->is_object()) {
      // A value that is not a string counts as missing, so a numeric title falls back to the name.
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = info->find(key);
        if (it == info->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto name = text("title");
      if (!name) name = text("name");
      // Title "Fake Agent" with version "1.2" gives exactly that pair. With neither title nor
      // name, a reported version is dropped too and the agent id stands alone.
      if (name) return {std::move(*name), text("version").value_or("")};
    }
  }
  return {status.agent_id, ""};
}

// The listed update time of the session, none when the agent's listing does not hold it.
asio::awaitable<std::optional<std::uint64_t>> session_updated_at(const ThreadRuntimeStatus& status,
                                                                 const std::string& session_id) {
  auto entries = co_await launch_sessions::list_sessions(status.agent_id, status.cwd,
                                                         launch_sessions::kNoLimit, true);
  auto it =
      std::ranges::find(entries, session_id, &launch_sessions::LaunchSessionEntry::session_id);
  if (it == entries.end()) co_return std::nullopt;
  co_return it->updated_at;
}

// Sends one output per turn, in the order of the status. Agents are picked from the status, so
// they keep its order, and an id in the turn without a matching agent is left out.
void announce_turns(const PluginHost& host, const RouteKey& route,
                    const ThreadRuntimeStatus& status) {
  for (const auto& turn : status.turns) {
    std::vector<workspace::threads::ThreadAgent> agents;
    for (const auto& agent : status.agents) {
      if (std::ranges::find(turn.agents, agent.id) != turn.agents.end()) agents.push_back(agent);
    }
    host.send_output(ChannelOutput{ChannelOutput::MultiAgentTurn{route, turn, std::move(agents)}});
  }
}

}  // namespace

boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> start_host_runtime(
    HostStartRequest request) {
  const auto& runtime = request.runtime;
  const auto& host = request.channels;
  const RouteTarget& target = request.route;
  const RouteKey& route = target.route;

  // Read before anything is started: the later steps compare with this copy to tell a new host or
  // session from one that was already there.
  const ThreadRuntimeStatus first = runtime->status();
  // The check comes before the attach, so a refused agent leaves the route's attachment untouched.
  // The refusal is an outcome, not an error.
  if (auto def = resources::acp_agent_def(first.agent_id); !def) {
    log::write(log::Level::Info, kTarget, "rejected non-ACP runtime agent for channel route",
               {{"agent_id", first.agent_id}, {"route", key_pair::to_string(route)}});
    send_system_text(host, target, def.error());
    co_return HostStartOutcome::Rejected;
  }

  if (!first.live_host) {
    auto attached = co_await attach_route_for_host_start(*request.manager, route, first.thread_id);
    if (!attached) co_return std::unexpected(AcpError::internal(std::move(attached.error())));
  }

  std::shared_ptr<ReplayCapture> capture;
  if (request.capture) {
    capture = std::make_shared<ReplayCapture>();
    // Capturing must be on before the handler reaches ensure_host, because a replay arrives while
    // the session is being loaded.
    capture->set_capturing(true);
  }
  auto ex = co_await asio::this_coro::executor;
  auto handler = ChannelBridgeHandler::create(ex, request.manager, host, runtime, first, capture);

  runtime->touch();
  auto ensured = co_await runtime->ensure_host(route, handler, request.cancel, request.quiet);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  // No error and no session id means a cancelled start. Leaving here also drops whatever was
  // captured.
  if (!ensured->session_id) co_return HostStartOutcome::Cancelled;
  const std::string& session_id = *ensured->session_id;
  const bool started = ensured->cold;

  const ThreadRuntimeStatus second = runtime->status();
  const bool resumed = first.session_id && *first.session_id == session_id;

  if (capture) {
    // Switched off before the take, so output that comes later is not kept as part of the
    // transcript.
    capture->set_capturing(false);
    auto replies = capture->take();
    if (ensured->replayed) {
      const auto& queue = *request.capture;
      (void)queue.send(ChannelOutput{ChannelOutput::ReplayStart{route, session_id}});
      for (auto& reply : replies) {
        (void)queue.send(
            ChannelOutput{ChannelOutput::ThreadReply{RouteTarget{route, {}}, std::move(reply)}});
      }
      (void)queue.send(ChannelOutput{ChannelOutput::ReplayDone{route, session_id}});
    }
  }

  auto [name, version] = agent_name_and_version(second);
  if (!first.live_host) {
    host.send_output(ChannelOutput{ChannelOutput::AgentReady{target, name, version}});
  }

  // With a live host and no force, "s1" before and "s1" now stays silent, while "s1" before and
  // "s2" now is announced, as a new session.
  const bool announce = request.force_announce || !first.live_host || !first.session_id ||
                        *first.session_id != session_id;
  if (announce) {
    host.send_output(ChannelOutput{ChannelOutput::SessionReady{target, session_id}});
    launch_sessions::ChannelSessionInfo info;
    info.workspace_id = first.workspace_id.as_str();
    info.workspace_path = text::to_utf8_lossy(first.cwd.string());
    info.thread_id = first.thread_id.as_str();
    info.agent =
        launch_sessions::ChannelSessionAgent{first.agent_id, name, version, first.profile_id};
    info.session_id = session_id;
    info.start = resumed ? launch_sessions::ChannelSessionStart::Resumed
                         : launch_sessions::ChannelSessionStart::New;
    // The listing can take a while, so the session ready output has already gone out by now.
    info.updated_at = co_await session_updated_at(first, session_id);
    host.send_output(ChannelOutput{ChannelOutput::SessionInfo{target, std::move(info)}});

    if (!request.quiet && workspace::manager::is_local_ui_channel(route.channel_kind)) {
      announce_turns(host, route, second);
      co_await replay_subagent_sessions(request.manager, runtime, host, route, second);
    }
  }

  // A reused host adds nothing to the warm pool, so the limit is applied after cold starts only,
  // once the route has had its outputs.
  if (started) co_await request.manager->enforce_warm_thread_limit(first.thread_id);
  co_return HostStartOutcome::Started;
}

}  // namespace qb::channels::prompt::handler
