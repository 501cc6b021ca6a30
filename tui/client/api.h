#pragma once

// The dashboard's typed calls of the local server's HTTP API. A request names its path, method,
// body and the reader of its answer; the client sends it with the current bearer token, reads
// the whole answer as one JSON value and hands it to the reader. An HTTP 401 while the token came
// from auth.json re-reads the file and repeats the call once with the new token.
//
// Limits: a connection stands within 5 s and an exchange ends within 15 s; a server that stalls
// fails the call with "failed to reach <url>: ..." instead of holding the dashboard.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "tui/client/records.h"
#include "tui/client/transport.h"

namespace qb::tui::client {

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{15};

struct ApiResponse {
  // Lower-case names; a field whose value holds a byte other than tab or 0x20-0x7E is left out.
  std::vector<std::pair<std::string, std::string>> headers;
  Json body;  // null for an empty body, a string for a body that is not JSON
  std::uint16_t status = 0;
};

// What every typed request shares: everything but the reader of its answer.
struct RequestHead {
  std::string path;  // begins with "/api/"
  std::vector<std::pair<std::string, std::optional<std::string>>> query{};
  std::optional<Json> body{};
  bool auth = true;
  http::Method method = http::Method::Get;
};

template <class T>
struct ApiRequest {
  RequestHead head;
  std::expected<T, ApiError> (*decode)(const ApiResponse&) = nullptr;
};

// Reads a 2xx answer as T; any other status is ApiError::Http with the body.
template <class T>
std::expected<T, ApiError> decode_response(const ApiResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(ApiError::http(response.status, response.body));
  }
  auto value = json::from_json<T>(response.body);
  if (!value) return std::unexpected(ApiError::decode(value.error().message()));
  return std::move(*value);
}

// Reads a JSON array of channels, each turned into a ChannelRuntime.
std::expected<std::vector<ChannelRuntime>, std::string> read_channels(const Json& value);
std::expected<std::vector<ChannelRuntime>, ApiError> decode_channels(const ApiResponse& response);

// The answer body's bytes as the client holds them: invalid UTF-8 replaced, blank text as null,
// text that is not JSON as a JSON string of the whole text.
Json body_value(std::string_view bytes);

class ApiClient {
 public:
  // `limits`: the connect and request time-outs (tests shorten them).
  explicit ApiClient(std::shared_ptr<ConnectionState> state,
                     http::Limits limits = default_limits());

  static http::Limits default_limits() {
    return {.connect = kConnectTimeout, .read = std::nullopt, .total = kRequestTimeout};
  }

  const std::shared_ptr<ConnectionState>& state() const { return state_; }
  ConnectionSnapshot connection_snapshot() const { return state_->snapshot(); }
  bool reload_auth() const { return state_->reload_auth(); }

  // One exchange with the current snapshot.
  boost::asio::awaitable<std::expected<ApiResponse, TransportError>> send_once(
      const RequestHead& request) const;
  // send_once, repeated once after a 401 when auth.json now holds another token.
  boost::asio::awaitable<std::expected<ApiResponse, TransportError>> send(
      const RequestHead& request) const;

  template <class T>
  boost::asio::awaitable<std::expected<T, TransportError>> fetch(ApiRequest<T> request) const {
    auto response = co_await send(request.head);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto value = request.decode(*response);
    if (!value) co_return std::unexpected(TransportError::client(std::move(value.error())));
    co_return std::move(*value);
  }

 private:
  std::shared_ptr<ConnectionState> state_;
  http::Client http_;
};

namespace api {

ApiRequest<ServiceInfoResponse> service_info_request();
ApiRequest<std::vector<ChannelRuntime>> channels_request();
ApiRequest<std::vector<TunnelRuntime>> tunnels_request();
ApiRequest<std::vector<AgentRuntime>> agents_runtime_request();
ApiRequest<std::vector<SessionListItem>> sessions_request();
ApiRequest<AgentsConfig> agents_request();
ApiRequest<std::vector<ModelProfileSummary>> model_profiles_request();
ApiRequest<WorkspacesResponse> workspaces_request();
ApiRequest<LauncherPreferencesResponse> launcher_preferences_request();
std::expected<ApiRequest<std::vector<LaunchSessionInfo>>, ApiError> launch_sessions_request(
    std::vector<std::string> agent_ids, std::vector<std::string> workspace_paths,
    bool include_archived, std::optional<std::uint64_t> limit);
std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_agent_profile_request(
    std::string agent_id, std::optional<std::string> profile_id);
std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_selected_agent_request(
    std::string agent_id);
std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_agent_workspace_request(
    std::string agent_id, std::string workspace);

}  // namespace api

// The runtime state of the status panes, read in one pass.
struct RuntimeSnapshot {
  ServiceInfoResponse service;
  std::vector<ChannelRuntime> channels;
  std::vector<TunnelRuntime> tunnels;
  std::vector<AgentRuntime> agents;
  std::vector<SessionListItem> sessions;
};

// Five calls one after another; the first failure ends the load.
boost::asio::awaitable<std::expected<RuntimeSnapshot, TransportError>> load_runtime(
    const ApiClient& client);

}  // namespace qb::tui::client
