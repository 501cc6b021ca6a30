#pragma once

// The ACP client connection of one agent process and its start-up: AcpAgentBridge is handed to
// the process supervisor, which runs it on the child's standard streams. The bridge sends
// "initialize", restores the session it was asked to, delivers the StartupOutcome on the ready
// channel, then keeps the connection open until the agent's output ends or the supervisor asks
// it to stop.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/acp/connection.h"
#include "core/agents/runtime/connection.h"
#include "core/process/supervisor/types.h"
#include "core/rt/oneshot.h"
#include "core/rt/watch.h"

namespace qb::agents::runtime {

class AcpAgentBridge : public process::supervisor::ChildBridge {
 public:
  AcpAgentBridge(SessionRestore restore, std::string agent_id, std::filesystem::path cwd,
                 std::shared_ptr<AgentHostHandler> host, rt::OneshotSender<ReadyMessage> ready)
      : restore_(std::move(restore)),
        agent_id_(std::move(agent_id)),
        cwd_(std::move(cwd)),
        host_(std::move(host)),
        ready_(std::move(ready)) {}

  boost::asio::awaitable<process::supervisor::BridgeOutcome> run(
      process::supervisor::ChildIo io, rt::WatchReceiver<bool> shutdown) override;

 private:
  SessionRestore restore_;
  std::string agent_id_;
  std::filesystem::path cwd_;
  std::shared_ptr<AgentHostHandler> host_;
  rt::OneshotSender<ReadyMessage> ready_;
};

}  // namespace qb::agents::runtime

namespace qb::agents::runtime::bridge {

using runtime::Json;

// The "initialize" params the program sends: protocol version 1, no file-system or terminal
// capabilities, clientInfo quillbay / Quillbay / the program version.
Json initialize_request();

// How the start-up task ended (a failed "initialize" is its error instead).
enum class StartupEnd { Closed, Cancelled };

struct StartupInputs {
  runtime::SessionRestore restore;
  std::string agent_id;
  std::filesystem::path cwd;
  acp::ClientHandle connection;
  std::shared_ptr<std::atomic<bool>> suppress_startup_notifications;
  rt::OneshotSender<runtime::ReadyMessage> ready;
  rt::OneshotReceiver<std::monostate> close_signal;
  rt::WatchReceiver<bool> cancel;
};

// The connection's main task: initialise, restore, deliver the outcome, then wait for the close
// signal or the supervisor's cancellation.
boost::asio::awaitable<std::expected<StartupEnd, acp::AcpError>> initialize_and_load(
    StartupInputs in);

// The bridge task: builds the connection "<agent_id>-agent-client" over the streams with the
// host handlers and runs the start-up on it.
boost::asio::awaitable<process::supervisor::BridgeOutcome> connect(
    runtime::SessionRestore restore, std::string agent_id, std::filesystem::path cwd,
    std::shared_ptr<runtime::AgentHostHandler> host, rt::OneshotSender<runtime::ReadyMessage> ready,
    process::supervisor::ChildIo io, rt::WatchReceiver<bool> cancel);

}  // namespace qb::agents::runtime::bridge
