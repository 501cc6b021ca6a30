#pragma once
// The live agent behind a thread runtime, as the runtime's owner task drives it. The agent
// runtime implements it over a started ACP agent; tests use a fake.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/acp/connection.h"
#include "core/agent/runtime/connection.h"
#include "core/json/json.h"
#include "core/workspace/threads/events.h"

namespace qb::workspace::threads::runtime {

using acp::AcpError;
using json::Json;

// What a host start needs: the agent and profile, the thread's folder, how to treat an earlier
// session and the handler that receives the agent's callbacks.
struct HostStart {
  HostBinding binding;
  std::filesystem::path cwd;
  agent::runtime::SessionRestore restore;
  std::shared_ptr<agent::runtime::AgentHostHandler> handler;
};

class ThreadHost {
 public:
  virtual ~ThreadHost() = default;
  // Starts the agent and restores the requested session or opens a new one; yields the id of the
  // session in use.
  virtual boost::asio::awaitable<std::expected<std::string, AcpError>> start(HostStart start) = 0;
  // "session/prompt" with `content` (ACP content blocks); yields the prompt response.
  virtual boost::asio::awaitable<std::expected<Json, AcpError>> prompt(std::string session_id,
                                                                       Json content) = 0;
  // "session/cancel" for `session_id`; never waits.
  virtual void cancel(const std::string& session_id) = 0;
  // Ends the agent; the host is not used again afterwards.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // True while the agent process runs; callable from any thread.
  virtual bool live() const = 0;
  // The agent's initialize response.
  virtual Json initialize_response() const = 0;
};

// Makes a new, not yet started host each time the owner needs one.
using HostFactory = std::function<std::shared_ptr<ThreadHost>()>;

}  // namespace qb::workspace::threads::runtime
