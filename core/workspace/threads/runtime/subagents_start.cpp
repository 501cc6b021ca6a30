/*
 * Brings up a subagent's process and session. A start runs as up to two attempts; each one takes a
 * fresh thread snapshot, prepares the folder and environment on a blocking thread, spawns the
 * agent and then opens a session on its connection. Errors travel as plain text through the inner
 * steps and become an AcpError again in start_subagent. A connection leaves here together with its
 * session id or is shut down.
 */
#include "core/workspace/threads/runtime/subagents_start.h"

#include <filesystem>
#include <system_error>

#include "core/platform/error.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "core/workspace/threads/runtime/subagents_prompt.h"

namespace qb::workspace::threads::runtime::subagents {

namespace ar = agents::runtime;

std::expected<HostLaunch, AcpError> prepare_subagent_launch(const ThreadRecord& thread,
                                                            const RouteKey& route,
                                                            const ThreadAgent& agent,
                                                            const std::string& agent_kind) {
  std::error_code ec;
  // A folder that is already there is no error, so a second attempt passes this step again.
  std::filesystem::create_directories(agent.worktree, ec);
  if (ec)
    return std::unexpected(AcpError::internal("failed to create subagent worktree " +
                                              agent.worktree + ": " + platform::os_error_text(ec)));
  HostLaunch launch;
  // This assignment replaces the whole list, so it has to come before the profile's entries are
  // appended below.
  launch.env = {{"QUILLBAY_CHANNEL_KIND", route.channel_kind},
                {"QUILLBAY_CHAT_ID", route.chat_id},
                {"QUILLBAY_AGENT_KIND", agent_kind},
                {"QUILLBAY_AGENT_ROLE", "subagent"},
                {"QUILLBAY_THREAD_ID", thread.thread_id.as_str()},
                {"QUILLBAY_WORKSPACE_ID", thread.workspace_id.as_str()},
                {"QUILLBAY_SUBAGENT_ID", agent.id.as_str()},
                {"QUILLBAY_SUBAGENT_NAME", agent.name},
                {"QUILLBAY_MULTI_AGENT_TURN_ID", agent.turn_id}};
  // The name falls back to "default", while the optional is passed as well, so the callee can
  // still tell a chosen profile from the fallback.
  auto profile = append_profile_launch(launch, agent.profile_id.value_or("default"),
                                       agent.profile_id, agent_kind);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return launch;
}

boost::asio::awaitable<std::expected<ar::StartupOutcome, std::string>> spawn_subagent_agent(
    std::shared_ptr<ar::AgentHostHandler> handler, const ThreadRuntimeHandle& runtime,
    const RouteKey& route, const ThreadAgent& agent, ar::SessionRestore restore,
    const SubagentStartConfig& config) {
  const ThreadRecord thread = runtime->thread_snapshot();
  // Resolved before the blocking work, so an agent id that does not resolve fails without creating
  // a folder.
  auto kind = resources::canonical_agent_id(agent.agent_id);
  if (!kind) co_return std::unexpected(std::move(kind.error()));

  // The lambda owns copies of the record, route and agent, because it runs on another thread and
  // must not depend on the caller's references.
  auto preparing = rt::spawn_blocking([thread, route, agent, kind = *kind] {
    return prepare_subagent_launch(thread, route, agent, kind);
  });
  auto launch = co_await std::move(preparing);
  // Just the text goes on from here; the error code is dropped.
  if (!launch) co_return std::unexpected(std::move(launch.error().text));

  // The fields are filled by position, so their order must follow the declaration of SpawnArgs.
  ar::SpawnArgs args{std::move(restore),
                     *kind,
                     std::move(launch->args),
                     std::move(launch->env),
                     route.channel_kind + ":" + route.chat_id,
                     agent.worktree,
                     std::move(handler),
                     config.supervisor,
                     config.resolve};
  auto spawning = ar::spawn_agent_uncancellable(std::move(args));
  co_return co_await std::move(spawning);
}

namespace {

using Attempt = std::expected<StartedSubagent, std::string>;

boost::asio::awaitable<Attempt> attempt_start(const std::shared_ptr<ar::AgentHostHandler>& handler,
                                              const ThreadRuntimeHandle& runtime,
                                              const RouteKey& route, const ThreadAgent& agent,
                                              const SubagentStartConfig& config) {
  // The handler is passed as a copy of the shared pointer, which leaves the caller's own for a
  // second attempt.
  auto spawning =
      spawn_subagent_agent(handler, runtime, route, agent, ar::SessionRestore::none(), config);
  auto started = co_await std::move(spawning);
  // Without a connection there is nothing to shut down, so the attempt can end here.
  if (!started) co_return std::unexpected(std::move(started.error()));

  std::shared_ptr<ar::AgentConnection> connection = std::move(started->connection);
  auto opening = connection->new_session(subagent_prompt(agent));
  auto opened = co_await std::move(opening);
  std::optional<std::string> failure;
  if (!opened) {
    failure = std::move(opened.error().text);
  } else if (auto id = opened->find("sessionId"); id == opened->end() || !id->is_string()) {
    failure = "session/new returned no sessionId";
  } else {
    co_return StartedSubagent{std::move(connection), id->get<std::string>()};
  }
  // Reached only with failure set, as success has returned above. The process is running by now,
  // so it is stopped before the error is returned; otherwise the next attempt would start a second
  // agent beside it.
  auto stopping = ar::shutdown_agent(std::move(connection), config.supervisor);
  co_await std::move(stopping);
  co_return std::unexpected(std::move(*failure));
}

}  // namespace

boost::asio::awaitable<std::expected<StartedSubagent, AcpError>> start_subagent(
    std::shared_ptr<ar::AgentHostHandler> handler, const ThreadRuntimeHandle& runtime,
    const RouteKey& route, const ThreadAgent& agent, SubagentStartConfig config) {
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto attempting = attempt_start(handler, runtime, route, agent, config);
    auto started = co_await std::move(attempting);
    if (started) co_return std::move(*started);
    last_error = std::move(started.error());
    // The pause follows the first failure alone; after the second the error is returned at once.
    // With the default of 750 ms a failed start waits one such pause in total.
    if (attempt == 1) co_await rt::sleep_for(config.retry_pause);
  }
  co_return std::unexpected(
      AcpError::internal(last_error.value_or("failed to start subagent session")));
}

}  // namespace qb::workspace::threads::runtime::subagents
