#pragma once

// A started ACP agent as its callers see it: the host-side interface its bridge reports to, how
// an earlier session is restored at start-up, the connection through which sessions are opened,
// prompts sent and turns cancelled, and what the start-up hands back.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/acp/connection.h"
#include "core/agents/runtime/session_mcp.h"
#include "core/json/json.h"

namespace qb::agents::runtime {

using json::Json;

// The host side of one or more bridges: receives the agent's session updates and permission
// requests. Shared between its creator and every bridge it is given to; must allow concurrent
// use.
class AgentHostHandler {
 public:
  virtual ~AgentHostHandler() = default;
  // The params of "session/update" (sessionId, update, _meta).
  virtual boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      Json notification) = 0;
  // The params of "session/request_permission"; the answer is the RequestPermissionResponse
  // ({"outcome": {"outcome": "selected", "optionId": ...}} or {"outcome": {"outcome":
  // "cancelled"}}). No time limit is added by the bridge.
  virtual boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(
      Json request) = 0;
  // Called exactly once per prompt turn, once its outcome is known: `completed` when the agent
  // answered with a stop reason other than "cancelled" (false for errors and cancelled turns).
  // Succeeds at once by default.
  virtual boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(bool completed);
  // The session's MCP endpoint; none by default.
  virtual std::shared_ptr<const SessionMcpEndpoint> session_mcp_endpoint() const { return nullptr; }
};

// What the start-up does about an earlier agent session.
struct SessionRestore {
  enum class Kind : std::uint8_t { None = 0, Load = 1, ResumeOrLoad = 2, Resume = 3 };
  Kind kind = Kind::None;
  std::string session_id;  // for every kind but None

  static SessionRestore none() { return {}; }
  static SessionRestore load(std::string id) { return {Kind::Load, std::move(id)}; }
  static SessionRestore resume_or_load(std::string id) {
    return {Kind::ResumeOrLoad, std::move(id)};
  }
  static SessionRestore resume(std::string id) { return {Kind::Resume, std::move(id)}; }
};

// The caller's handle of one started agent, shared by reference counting with its bridge.
class AgentConnection {
 public:
  AgentConnection(std::string agent_id, Json initialize_response, acp::ClientHandle connection,
                  std::shared_ptr<std::atomic<bool>> suppress_startup_notifications);

  const std::string& agent_id() const { return agent_id_; }
  const Json& initialize_response() const { return initialize_response_; }
  const acp::ClientHandle& connection() const { return connection_; }
  bool suppressing_startup_notifications() const { return suppress_->load(); }
  bool alive() const { return alive_->load(); }
  void mark_dead() { alive_->store(false); }
  // Set once by the registration of the spawn; empty when no process was registered.
  std::optional<std::uint64_t> process_id() const;
  // False when an id was already set.
  bool set_process_id(std::uint64_t id);

  // Swaps the start-up suppression off; returns its previous value.
  bool end_startup_suppression() { return suppress_->exchange(false); }

  // "session/new" with the request's mcpServers (an empty list when it has none). The program
  // offers no MCP server of its own over ACP: nothing here answers an agent's mcp/* requests.
  // The start-up suppression ends first.
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> new_session(Json request);
  // "session/prompt", sent unchanged after the start-up suppression has ended. No time limit.
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> prompt(Json request);
  // The notification "session/cancel" for `session_id`; never waits for the agent.
  std::expected<void, acp::AcpError> cancel(const std::string& session_id);
  // "session/set_mode" and "session/set_config_option"; the suppression is left alone.
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> set_session_mode(Json request);
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> set_session_config_option(
      Json request);

 private:
  std::string agent_id_;
  Json initialize_response_;
  acp::ClientHandle connection_;
  std::shared_ptr<std::atomic<bool>> suppress_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> process_id_set_{false};
  std::atomic<std::uint64_t> process_id_{0};
};

// What the start-up hands back on the ready channel.
struct StartupOutcome {
  Json initialize_response;
  std::optional<std::string> session_id;  // the restored session
  std::optional<Json> modes;
  std::optional<Json> config_options;
  std::shared_ptr<AgentConnection> connection;
};

// The ready channel's message: the outcome, or the start-up's error text.
using ReadyMessage = std::expected<StartupOutcome, std::string>;

}  // namespace qb::agents::runtime
