/*
 * Sends one started agent's session requests over its ACP connection and keeps its process id.
 * Opening a session or prompting first clears a suppression flag held through a shared pointer, so
 * other holders of that pointer see the change; mode and option changes and cancelling do not
 * touch it. Requests are awaited until they produce an answer or an error, while cancelling only
 * sends a notification.
 */
#include "core/agents/runtime/connection.h"

namespace qb::agents::runtime {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> AgentHostHandler::prompt_finished(bool) {
  co_return std::expected<void, std::string>{};
}

// `suppress_` is dereferenced without a check by the methods that use it, so the pointer passed
// here must not be null.
AgentConnection::AgentConnection(std::string agent_id, Json initialize_response,
                                 acp::ClientHandle connection,
                                 std::shared_ptr<std::atomic<bool>> suppress_startup_notifications)
    : agent_id_(std::move(agent_id)),
      initialize_response_(std::move(initialize_response)),
      connection_(std::move(connection)),
      suppress_(std::move(suppress_startup_notifications)) {}

std::optional<std::uint64_t> AgentConnection::process_id() const {
  if (!process_id_set_.load()) return std::nullopt;
  return process_id_.load();
}

bool AgentConnection::set_process_id(std::uint64_t id) {
  if (process_id_set_.load()) return false;
  // The id is stored before the flag is raised, so process_id() cannot see the flag set and still
  // return the initial 0.
  process_id_.store(id);
  return !process_id_set_.exchange(true);
}

asio::awaitable<std::expected<Json, acp::AcpError>> AgentConnection::new_session(Json request) {
  end_startup_suppression();
  // Anything but an object, null included, is dropped and replaced by an empty one.
  if (!request.is_object()) request = Json::object();
  // A missing or non-array value becomes [], which the push_back below needs; a caller's array is
  // kept, with further entries added after it.
  if (!request.contains("mcpServers") || !request["mcpServers"].is_array())
    request["mcpServers"] = Json::array();
  for (auto& own : own_mcp_servers(initialize_response_))
    request["mcpServers"].push_back(std::move(own));
  auto call = connection_.request("session/new", std::move(request));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<Json, acp::AcpError>> AgentConnection::prompt(Json request) {
  end_startup_suppression();
  auto call = connection_.request("session/prompt", std::move(request));
  co_return co_await std::move(call);
}

std::expected<void, acp::AcpError> AgentConnection::cancel(const std::string& session_id) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  return connection_.notify("session/cancel", std::move(params));
}

asio::awaitable<std::expected<Json, acp::AcpError>> AgentConnection::set_session_mode(
    Json request) {
  auto call = connection_.request("session/set_mode", std::move(request));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<Json, acp::AcpError>> AgentConnection::set_session_config_option(
    Json request) {
  auto call = connection_.request("session/set_config_option", std::move(request));
  co_return co_await std::move(call);
}

}  // namespace qb::agents::runtime
