#pragma once
// The live agent behind a thread runtime, as the runtime's owner task drives it. The agent
// runtime implements it over a started ACP agent; tests use a fake.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/acp/connection.h"
#include "core/agents/runtime/connection.h"
#include "core/json/json.h"
#include "core/rt/cancel.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/events.h"

namespace qb::workspace::threads::runtime {

using acp::AcpError;
using json::Json;

// The prompt response ({"stopReason": ...}) or the error that ended the prompt.
using PromptOutcome = std::expected<Json, AcpError>;

// What a host start needs: the agent and profile, the thread, the route that asked (its
// environment names that route), the thread's folder, how to treat an earlier session, the
// handler that receives the agent's callbacks and the caller's cancel watch.
struct HostStart {
  std::string agent_id;  // the catalog id the bound agent resolved to
  HostBinding binding;   // as bound to the thread; its profile id selects the launch profile
  std::string thread_id;
  std::string workspace_id;
  attachment::RouteKey route;
  std::filesystem::path cwd;
  agents::runtime::SessionRestore restore;
  std::shared_ptr<agents::runtime::AgentHostHandler> handler;
  // Raising it abandons the start; the host then leaves no process behind.
  std::optional<rt::CancelReceiver> cancel;
};

// A started host, with the session it restored (none when it restored nothing or the restore
// failed).
struct HostStarted {
  std::optional<std::string> session_id;
};
using HostStartOutcome = std::variant<HostStarted, rt::Cancelled>;

class ThreadHost {
 public:
  virtual ~ThreadHost() = default;
  // Starts the agent and restores the requested session, if any.
  virtual boost::asio::awaitable<std::expected<HostStartOutcome, AcpError>> start(
      HostStart start) = 0;
  // "session/new" in `cwd`; yields the new session's id.
  virtual boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path cwd) = 0;
  // "session/prompt" with `content` (ACP content blocks); yields the prompt response. Stays
  // pending until the agent answers or the connection fails, also after a cancel.
  virtual boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, Json content) = 0;
  // "session/cancel" for `session_id`; never waits.
  virtual void cancel(const std::string& session_id) = 0;
  // Ends the agent and waits until it is stopped; the host is not used again afterwards. Safe to
  // call more than once.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // True while the agent process runs; callable from any thread.
  virtual bool live() const = 0;
  // The agent's initialize response.
  virtual Json initialize_response() const = 0;
};

// Makes a new, not yet started host each time the owner needs one.
using HostFactory = std::function<std::shared_ptr<ThreadHost>()>;

}  // namespace qb::workspace::threads::runtime
