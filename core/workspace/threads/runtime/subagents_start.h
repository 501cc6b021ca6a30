#pragma once
// Bringing one subagent of a multi-agent turn to work: its working folder, its agent process
// with the subagent's environment, and its ACP session, in two attempts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/agents/runtime/spawn.h"
#include "core/workspace/threads/runtime/acp_host.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::threads::runtime::subagents {

// The pause between the two attempts of a start.
inline constexpr std::chrono::milliseconds kStartRetryPause{750};

// How subagents' agents are started: the supervisor and command resolution handed to the agent
// runtime (the program's own when unset).
struct SubagentStartConfig {
  std::optional<agents::runtime::ProcessSupervisor> supervisor;
  std::optional<agents::runtime::ResolveContext> resolve;
  std::chrono::milliseconds retry_pause = kStartRetryPause;
};

using StartedSubagent = std::pair<std::shared_ptr<agents::runtime::AgentConnection>, std::string>;

// The environment and extra arguments of the subagent's agent: the nine QUILLBAY_* entries of
// the route, the thread and the subagent, the profile's own entries and arguments (for an
// explicit profile), QUILLBAY_PROFILE_ID, then the agent's configured ACP arguments. Creates the
// subagent's working folder first. Blocks on file I/O.
std::expected<HostLaunch, AcpError> prepare_subagent_launch(const ThreadRecord& thread,
                                                            const RouteKey& route,
                                                            const ThreadAgent& agent,
                                                            const std::string& agent_kind);

// Starts the agent of `agent` in its worktree with the subagent's environment (see
// prepare_subagent_launch); `restore` names the session it loads, if any. No retry.
boost::asio::awaitable<std::expected<agents::runtime::StartupOutcome, std::string>>
spawn_subagent_agent(std::shared_ptr<agents::runtime::AgentHostHandler> handler,
                     const ThreadRuntimeHandle& runtime, const RouteKey& route,
                     const ThreadAgent& agent, agents::runtime::SessionRestore restore,
                     const SubagentStartConfig& config);

// Starts the agent of `agent` in its worktree and opens its session ("session/new" with the
// subagent's prompt). A failed attempt is made once more after the pause; the error (-32603)
// carries the last attempt's message. An agent whose session was refused is shut down.
boost::asio::awaitable<std::expected<StartedSubagent, AcpError>> start_subagent(
    std::shared_ptr<agents::runtime::AgentHostHandler> handler, const ThreadRuntimeHandle& runtime,
    const RouteKey& route, const ThreadAgent& agent, SubagentStartConfig config = {});

}  // namespace qb::workspace::threads::runtime::subagents
