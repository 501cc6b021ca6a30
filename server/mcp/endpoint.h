#pragma once

// The MCP endpoint of the local web server (/qb/mcp): POST carries one JSON-RPC 2.0 request and
// gets its answer as the body; GET opens an event stream that carries only keep-alive comments.
// The same method table serves agents connected over ACP through McpLocalServer. The endpoint
// keeps no state between requests; tool calls go to call_tool, which picks a tool by its exact
// name.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/runtime/session_mcp.h"
#include "core/json/json.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::mcp {

using json::Json;
using web_server::WebServerState;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// {"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{...}}
Json initialize_result();

// The answer to one tools/call: the tool named in `params` run to its end.
boost::asio::awaitable<Json> call_tool(Json id, std::optional<Json> params,
                                       const WebServerState& state);

// The answer to one request of the method table (notifications excepted); `session_id` receives
// a new session identifier when the method is "initialize".
boost::asio::awaitable<Json> dispatch(Json id, const std::string& method,
                                      std::optional<Json> params, const WebServerState& state,
                                      std::optional<std::string>* session_id = nullptr);

// POST /mcp and GET /mcp.
boost::asio::awaitable<web_server::Response> handle_post(const WebServerState& state,
                                                         web_server::Request& request);
boost::asio::awaitable<web_server::Response> handle_get(const WebServerState& state,
                                                        web_server::Request& request);

// A keep-alive stream whose interval tests may shorten.
web_server::Response keep_alive_stream(std::chrono::milliseconds interval);

// The failure of an in-process call: code and message.
using McpCallError = agents::runtime::SessionMcpError;

// The in-process entry: the method table over a copy of the server state, answers unwrapped.
class McpLocalServer final : public agents::runtime::SessionMcpEndpoint {
 public:
  explicit McpLocalServer(WebServerState state) : state_(std::move(state)) {}

  // The method's result value, or the error object's code and message.
  boost::asio::awaitable<std::expected<Json, McpCallError>> call(
      std::string method, std::optional<Json> params) const override;

  // The result, or the error object of a whole response turned into McpCallError (a code that
  // is no 32-bit integer reads -32603, a message that is no string "MCP call failed").
  static std::expected<Json, McpCallError> unwrap(const Json& response);

 private:
  WebServerState state_;
};

// The program's one in-process entry (also the session MCP endpoint of agents over ACP): the
// first placed stays; later ones are dropped.
void place_local_server(std::shared_ptr<const McpLocalServer> server);
std::shared_ptr<const McpLocalServer> local_server();

}  // namespace qb::server::mcp
