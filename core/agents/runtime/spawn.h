#pragma once

// Starting an ACP agent process under the process supervisor and tying it to its connection:
// the spawn resolves the command, starts the child with a single-use bridge factory, waits for
// the bridge's start-up outcome, and hands the initialised agent to its caller. Between the
// start and the outcome a PendingAgentRegistration owns the process, so every way out other
// than success removes (and stops) it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agents/runtime/bridge.h"
#include "core/agents/runtime/command.h"
#include "core/agents/runtime/connection.h"
#include "core/process/supervisor/supervisor.h"
#include "core/rt/cancel.h"

namespace qb::agents::runtime {

using process::supervisor::ProcessSupervisor;

namespace errors {
// "Agent bridge for <id> died during init"
std::string agent_bridge_for_died_during_init(std::string_view agent_id);
}  // namespace errors

class PendingAgentRegistration {
 public:
  PendingAgentRegistration(std::uint64_t process_id, ProcessSupervisor supervisor,
                           boost::asio::any_io_executor ex)
      : armed_(true), process_id_(process_id), supervisor_(std::move(supervisor)), ex_(ex) {}
  PendingAgentRegistration(PendingAgentRegistration&& o) noexcept;
  PendingAgentRegistration& operator=(PendingAgentRegistration&&) = delete;
  // Still armed: removes the process in a detached task.
  ~PendingAgentRegistration();

  std::uint64_t process_id() const { return process_id_; }
  bool armed() const { return armed_; }
  // Removes the process and waits for the supervisor; disarmed only when that succeeded (a
  // failure is logged and left to the drop clean-up).
  boost::asio::awaitable<void> cancel();

 private:
  friend void install_process_registration(PendingAgentRegistration registration,
                                           AgentConnection& connection);
  bool armed_;
  std::uint64_t process_id_;
  std::optional<ProcessSupervisor> supervisor_;
  boost::asio::any_io_executor ex_;
};

// Moves the process id into the connection's once-set slot.
void install_process_registration(PendingAgentRegistration registration,
                                  AgentConnection& connection);

// The supervisor's factory: yields `bridge` once.
process::supervisor::ChildFactory acp_bridge_factory(std::unique_ptr<AcpAgentBridge> bridge);

struct SpawnArgs {
  SessionRestore restore;
  std::string agent_id;  // an exact catalog id
  std::vector<std::string> extra_args;
  EnvList env;        // the caller's launch environment, applied last
  std::string route;  // the conversation's "<channel_kind>:<chat_id>", for the process label
  std::filesystem::path cwd;
  std::shared_ptr<AgentHostHandler> host;
  // The supervisor to start the process under; the program-wide one when unset.
  std::optional<ProcessSupervisor> supervisor;
  // Command resolution; the machine's when unset.
  std::optional<ResolveContext> resolve;
};

struct SpawnCancelled {};
using SpawnOutcome = std::variant<StartupOutcome, SpawnCancelled>;

// Raising `cancel` (when given) ends the spawn with SpawnCancelled and leaves no process.
boost::asio::awaitable<std::expected<SpawnOutcome, std::string>> spawn_agent_process(
    SpawnArgs args, rt::CancelReceiver* cancel);

boost::asio::awaitable<std::expected<StartupOutcome, std::string>> spawn_agent_uncancellable(
    SpawnArgs args);

// Marks the agent dead and asks the supervisor to stop its process; never fails.
boost::asio::awaitable<void> shutdown_agent(std::shared_ptr<AgentConnection> connection,
                                            std::optional<ProcessSupervisor> supervisor = {});

}  // namespace qb::agents::runtime
