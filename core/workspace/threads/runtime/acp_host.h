#pragma once
// The thread host over a real ACP agent: started under the process supervisor through the agent
// runtime, in the thread's folder and with the thread's QUILLBAY_* environment.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/agent/runtime/command.h"
#include "core/agent/runtime/spawn.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::workspace::threads::runtime {

// What every host of one thread shares: who the thread is, the route it talks to and where its
// agents run.
struct AcpHostConfig {
  std::string thread_id;
  std::string workspace_id;
  std::string channel_kind;
  std::string chat_id;
  // The supervisor and command resolution handed to the agent runtime; the program's own when
  // unset.
  std::optional<agent::runtime::ProcessSupervisor> supervisor;
  std::optional<agent::runtime::ResolveContext> resolve;
  // Appended after the QUILLBAY_* entries.
  agent::runtime::EnvList extra_env;
};

class AcpThreadHost : public ThreadHost {
 public:
  explicit AcpThreadHost(std::shared_ptr<const AcpHostConfig> config)
      : config_(std::move(config)) {}

  boost::asio::awaitable<std::expected<std::string, AcpError>> start(HostStart start) override;
  boost::asio::awaitable<std::expected<Json, AcpError>> prompt(std::string session_id,
                                                               Json content) override;
  void cancel(const std::string& session_id) override;
  boost::asio::awaitable<void> shutdown() override;
  bool live() const override;
  Json initialize_response() const override;

 private:
  std::shared_ptr<const AcpHostConfig> config_;
  // Set once by start, before the host is shared with other threads.
  std::shared_ptr<agent::runtime::AgentConnection> connection_;
  std::atomic<bool> shut_down_{false};
};

// A factory yielding a fresh AcpThreadHost for every start.
HostFactory acp_host_factory(AcpHostConfig config);

}  // namespace qb::workspace::threads::runtime
