#pragma once

// The program's own MCP server as agents reach it over their ACP connection: the entry offered
// in "session/new", "session/load" and "session/resume" to agents that speak MCP over ACP, and
// the client side of their "mcp/connect", "mcp/message" and "mcp/disconnect" calls, which go to
// the session's MCP endpoint that the host handler supplies.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/acp/connection.h"
#include "core/json/json.h"

namespace qb::agents::runtime {

using json::Json;
class AgentHostHandler;

// The failure of one MCP call: the JSON-RPC error's code and message.
struct SessionMcpError {
  std::int32_t code = -32603;
  std::string text;

  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
};

// The method dispatch of the program's MCP server, in process.
class SessionMcpEndpoint {
 public:
  virtual ~SessionMcpEndpoint() = default;
  virtual boost::asio::awaitable<std::expected<Json, SessionMcpError>> call(
      std::string method, std::optional<Json> params) const = 0;
};

// The program's endpoint, placed once when the web server builds its routes (a later placement
// is dropped); null before that.
void place_session_mcp_endpoint(std::shared_ptr<const SessionMcpEndpoint> endpoint);
std::shared_ptr<const SessionMcpEndpoint> placed_session_mcp_endpoint();

// [{"type":"acp","name":"quillbay","serverId":"quillbay"}] when the agent's initialize response
// has agentCapabilities.mcpCapabilities.acp true; [] otherwise.
Json own_mcp_servers(const Json& initialize_response);

// "mcp/connect": the connection id is the server id asked for.
boost::asio::awaitable<std::expected<Json, acp::AcpError>> connect_mcp(
    std::shared_ptr<AgentHostHandler> host, Json params);
// "mcp/message" (request): the call's result, or its error's code and message.
boost::asio::awaitable<std::expected<Json, acp::AcpError>> forward_mcp_message(
    std::shared_ptr<AgentHostHandler> host, Json params);
// "mcp/disconnect": always {}.
boost::asio::awaitable<std::expected<Json, acp::AcpError>> disconnect_mcp(Json params);

}  // namespace qb::agents::runtime
