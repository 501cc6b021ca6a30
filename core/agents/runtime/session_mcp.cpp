/*
 * Holds one process-wide MCP endpoint and answers the MCP calls an agent makes over its ACP
 * connection. Connect and message ask the host handler for its endpoint on each call and fail with
 * the same error when there is none. No connection state is kept here, so disconnect has nothing
 * to release. The handlers do not read the placed endpoint themselves; they depend on what the
 * host returns.
 */
#include "core/agents/runtime/session_mcp.h"

#include <utility>

#include "core/agents/runtime/connection.h"
#include "core/util/mutex.h"

namespace qb::agents::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOwnServer = "quillbay";

// The mutex guards the pointer only. Readers take their own shared_ptr copy and use the endpoint
// after the lock is released.
struct Slot {
  util::Mutex mu;
  std::shared_ptr<const SessionMcpEndpoint> endpoint GUARDED_BY(mu);
};

Slot& slot() {
  static Slot placed;
  return placed;
}

acp::AcpError no_server() {
  return acp::AcpError{-32602, "Invalid params", Json("this session has no Quillbay MCP server")};
}

}  // namespace

void place_session_mcp_endpoint(std::shared_ptr<const SessionMcpEndpoint> endpoint) {
  auto& s = slot();
  util::MutexLock lock(s.mu);
  // The first non-null endpoint wins; placing null leaves the slot open for a later one.
  if (!s.endpoint) s.endpoint = std::move(endpoint);
}

std::shared_ptr<const SessionMcpEndpoint> placed_session_mcp_endpoint() {
  auto& s = slot();
  util::MutexLock lock(s.mu);
  return s.endpoint;
}

Json own_mcp_servers(const Json& initialize_response) {
  const Json* at = &initialize_response;
  for (const char* key : {"agentCapabilities", "mcpCapabilities", "acp"}) {
    // The type is tested at each level before the lookup, so a null response ends here with an
    // empty array.
    if (!at->is_object() || !at->contains(key)) return Json::array();
    at = &(*at)[key];
  }
  // Only a JSON boolean counts: "acp": "yes" gives an empty array.
  if (!at->is_boolean() || !at->get<bool>()) return Json::array();
  Json entry = Json::object();
  entry["type"] = "acp";
  entry["name"] = std::string(kOwnServer);
  entry["serverId"] = std::string(kOwnServer);
  return Json::array({std::move(entry)});
}

asio::awaitable<std::expected<Json, acp::AcpError>> connect_mcp(
    std::shared_ptr<AgentHostHandler> host, Json params) {
  if (!host || !host->session_mcp_endpoint()) co_return std::unexpected(no_server());
  Json answer = Json::object();
  const Json* server =
      params.is_object() && params.contains("serverId") ? &params["serverId"] : nullptr;
  // The id is echoed without being compared to the own server name: "other" comes back as "other",
  // and a missing or non-string id becomes "".
  answer["connectionId"] = server && server->is_string() ? *server : Json("");
  co_return answer;
}

asio::awaitable<std::expected<Json, acp::AcpError>> forward_mcp_message(
    std::shared_ptr<AgentHostHandler> host, Json params) {
  auto endpoint = host ? host->session_mcp_endpoint() : nullptr;
  if (!endpoint) co_return std::unexpected(no_server());
  std::string method;
  std::optional<Json> call_params;
  // A missing or non-string method is forwarded as "", leaving the answer to the endpoint. Absent
  // params stay unset, and the connection id is not looked at.
  if (params.is_object()) {
    if (auto it = params.find("method"); it != params.end() && it->is_string())
      method = it->get<std::string>();
    if (auto it = params.find("params"); it != params.end()) call_params = *it;
  }
  // The local shared_ptr keeps the endpoint alive until the awaited call has finished.
  auto calling = endpoint->call(std::move(method), std::move(call_params));
  auto result = co_await std::move(calling);
  if (!result)
    co_return std::unexpected(acp::AcpError{result.error().code, result.error().text, {}});
  co_return std::move(*result);
}

asio::awaitable<std::expected<Json, acp::AcpError>> disconnect_mcp(Json) {
  co_return Json::object();
}

}  // namespace qb::agents::runtime
