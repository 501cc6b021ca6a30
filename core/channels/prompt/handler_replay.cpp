/*
 * Shows a route the stored sessions of a thread's subagents by running each agent briefly. The
 * public functions walk the agents of a status in order, and for each one with a session a client
 * bound to the route is made, the agent is started with that session, given time to send, and shut
 * down. The next agent starts only after the previous one has ended, and a failure does not stop
 * the walk.
 */
#include "core/channels/prompt/handler_replay.h"

#include "core/channels/subagent_client.h"
#include "core/channels/subagents_tracker.h"
#include "core/log/log.h"
#include "core/rt/time.h"

namespace qb::channels::prompt::handler {

namespace {

constexpr std::string_view kLogTarget = "common::channels::prompt::handler";

namespace ar = agents::runtime;
namespace wt = workspace::threads;
namespace sub = workspace::threads::runtime::subagents;

// Starts the subagent's agent with its session loaded, lets the replay drain and stops the agent
// again, whether or not its session could be loaded.
boost::asio::awaitable<std::expected<void, std::string>> replay_one(
    const std::shared_ptr<workspace::manager::WorkspaceManager>& manager,
    const wt::runtime::ThreadRuntimeHandle& runtime, const PluginHost& host,
    const wt::attachment::RouteKey& route, const wt::ThreadAgent& agent,
    const sub::SubagentStartConfig& config) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto tracker = subagents::new_tracker(ex, agent);
  auto client = std::make_shared<SubagentClientHandler>(
      host, manager, runtime->thread_snapshot().thread_id, agent,
      wt::runtime::ActiveTurnSlot::create(), tracker);

  // The session id is read without a check here, so callers must pass only agents that have one.
  auto spawning = sub::spawn_subagent_agent(client, runtime, route, agent,
                                            ar::SessionRestore::load(*agent.session_id), config);
  auto started = co_await std::move(spawning);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Messages may still arrive after the load has finished, and an immediate stop could cut them
  // off. The wait applies per agent: three replayed agents add at least 750 ms.
  co_await rt::sleep_for(kReplayDrain);
  // The agent id has to be read before the connection is moved into the shutdown below.
  log::info(kLogTarget, "[{}-agent] shutdown signaled", started->connection->agent_id());
  auto stopping = ar::shutdown_agent(std::move(started->connection), config.supervisor);
  co_await std::move(stopping);
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    wt::runtime::ThreadRuntimeHandle runtime, PluginHost host, wt::attachment::RouteKey route,
    wt::runtime::ThreadRuntimeStatus status) {
  auto replaying =
      replay_subagent_sessions(std::move(manager), std::move(runtime), std::move(host),
                               std::move(route), std::move(status), sub::SubagentStartConfig{});
  co_await std::move(replaying);
}

boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    wt::runtime::ThreadRuntimeHandle runtime, PluginHost host, wt::attachment::RouteKey route,
    wt::runtime::ThreadRuntimeStatus status, sub::SubagentStartConfig config) {
  for (const auto& agent : status.agents) {
    // An agent without a session has nothing to load, and replay_one relies on this check.
    if (!agent.session_id) continue;
    auto replaying = replay_one(manager, runtime, host, route, agent, config);
    auto replayed = co_await std::move(replaying);
    if (!replayed)
      log::write(log::Level::Debug, kLogTarget, "failed to replay subagent session",
                 {{"thread_id", status.thread_id.as_str()},
                  {"agent_id", agent.id.as_str()},
                  {"error", replayed.error()}});
  }
}

}  // namespace qb::channels::prompt::handler
