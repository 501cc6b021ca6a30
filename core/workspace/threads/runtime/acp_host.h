#pragma once
// The thread host over a real ACP agent: started under the process supervisor through the agent
// runtime, in the thread's folder and with the environment of the thread and of the route that
// asked for the start.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/runtime/command.h"
#include "core/agents/runtime/spawn.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::workspace::threads::runtime {

// What every host made by one factory shares.
struct AcpHostConfig {
  // The supervisor and command resolution handed to the agent runtime; the program's own when
  // unset.
  std::optional<agents::runtime::ProcessSupervisor> supervisor;
  std::optional<agents::runtime::ResolveContext> resolve;
  // Appended after the QUILLBAY_* entries of the thread and route.
  agents::runtime::EnvList extra_env;
};

// The environment and extra arguments of one agent start.
struct HostLaunch {
  agents::runtime::EnvList env;
  std::vector<std::string> args;
};

// Appends what the profile selection adds to a launch of `agent_id`: the environment and
// arguments of an explicitly chosen profile (`selection`, as stored), QUILLBAY_PROFILE_ID from
// `bound_profile`, then the agent's configured ACP launch arguments. Blocks on file I/O.
std::expected<void, AcpError> append_profile_launch(HostLaunch& launch, std::string_view selection,
                                                    const std::optional<std::string>& bound_profile,
                                                    std::string_view agent_id);

// Creates the working folder and builds the launch: QUILLBAY_CHANNEL_KIND, QUILLBAY_CHAT_ID (the
// route's), QUILLBAY_AGENT_KIND, QUILLBAY_THREAD_ID, QUILLBAY_WORKSPACE_ID, `extra_env`, the
// environment and arguments of an explicitly chosen profile, QUILLBAY_PROFILE_ID, then the ACP
// launch arguments configured for the agent. Blocks on file I/O.
std::expected<HostLaunch, AcpError> prepare_host_launch(const HostStart& start,
                                                        const agents::runtime::EnvList& extra_env);

class AcpThreadHost : public ThreadHost {
 public:
  explicit AcpThreadHost(std::shared_ptr<const AcpHostConfig> config)
      : config_(std::move(config)) {}

  boost::asio::awaitable<std::expected<HostStartOutcome, AcpError>> start(HostStart start) override;
  boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path cwd) override;
  boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, Json content) override;
  void cancel(const std::string& session_id) override;
  boost::asio::awaitable<void> shutdown() override;
  bool live() const override;
  Json initialize_response() const override;

 private:
  std::shared_ptr<const AcpHostConfig> config_;
  // Set once by start, before the host is shared with other threads.
  std::shared_ptr<agents::runtime::AgentConnection> connection_;
  std::atomic<bool> shut_down_{false};
};

// A factory yielding a fresh AcpThreadHost for every start.
HostFactory acp_host_factory(AcpHostConfig config);

}  // namespace qb::workspace::threads::runtime
