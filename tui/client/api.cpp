/*
 * Builds typed requests, sends them with the current bearer token and turns the answers into
 * records. The api functions pair a path with a decoder; ApiClient::fetch passes the head to send,
 * which runs send_once and perhaps repeats it, and then calls the decoder on the answer. A failed
 * exchange ends as a transport error, while an HTTP error status travels on as an ordinary answer
 * until the decoder rejects it. load_runtime chains five such fetches into one snapshot.
 */
#include "tui/client/api.h"

#include "core/json/parse.h"
#include "core/text/unicode.h"

namespace qb::tui::client {

// Reads the whole array into wire records first, so one malformed channel fails the list and no
// partial result comes back.
std::expected<std::vector<ChannelRuntime>, std::string> read_channels(const Json& value) {
  auto wires = json::from_json<std::vector<ChannelRuntimeWire>>(value);
  if (!wires) return std::unexpected(wires.error().message());
  std::vector<ChannelRuntime> out;
  out.reserve(wires->size());
  for (auto& wire : *wires) out.push_back(to_channel_runtime(std::move(wire)));
  return out;
}

// Does the work of decode_response for the one list that needs a conversion after reading. The
// status is checked first, so an error body is reported as an HTTP error and not as a failed
// decode: 204 goes on to the reader, 304 does not.
std::expected<std::vector<ChannelRuntime>, ApiError> decode_channels(const ApiResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(ApiError::http(response.status, response.body));
  }
  auto channels = read_channels(response.body);
  if (!channels) return std::unexpected(ApiError::decode(std::move(channels.error())));
  return std::move(*channels);
}

// Has no failure result, so a plain-text error page still reaches ApiError::http: "Not found"
// becomes a JSON string, "{}" an object, and " \n" null.
Json body_value(std::string_view bytes) {
  std::string text = qb::text::to_utf8_lossy(bytes);
  if (qb::text::trim_unicode_whitespace(text).empty()) return nullptr;
  auto parsed = json::parse(text);
  if (!parsed) return Json(std::move(text));
  return std::move(*parsed);
}

// With a redirect limit of 0 the client does not follow an answer to another address, so the
// bearer token goes just to the configured base URL.
ApiClient::ApiClient(std::shared_ptr<ConnectionState> state, http::Limits limits)
    : state_(std::move(state)), http_(http::Options{.limits = limits, .redirects = {.max = 0}}) {}

namespace {

// An empty value passes. The cast gives bytes from 0x80 up their positive value on platforms where
// char is signed.
bool printable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// The head is held by reference across the co_await, so the caller must keep it alive until the
// call ends; fetch does so by owning its request.
boost::asio::awaitable<std::expected<ApiResponse, TransportError>> ApiClient::send_once(
    const RequestHead& head) const {
  // One snapshot serves the whole exchange, so the base URL and the token belong together even if
  // the state reloads meanwhile.
  const ConnectionSnapshot snapshot = state_->snapshot();
  // Kept apart from the full request URL because the error below names it without the query.
  const std::string url = join_url(snapshot.base_url, head.path);
  http::Request request;
  request.method = head.method;
  request.url = path_with_query(url, head.query);
  if (auto bearer = bearer_value(snapshot, head.auth)) {
    request.headers.push_back({"Authorization", std::move(*bearer)});
  }
  // This tests whether a body is present, not its content: a body holding JSON null is still sent.
  if (head.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_compact(*head.body);
  }
  auto answer = co_await http_.request(std::move(request));
  if (!answer) co_return std::unexpected(TransportError::reach(url, answer.error().chained()));
  ApiResponse out;
  out.status = static_cast<std::uint16_t>(answer->status);
  for (auto& field : answer->headers) {
    if (!printable_header_value(field.value)) continue;
    out.headers.emplace_back(qb::text::ascii_lower(field.name), std::move(field.value));
  }
  out.body = body_value(answer->body);
  co_return out;
}

boost::asio::awaitable<std::expected<ApiResponse, TransportError>> ApiClient::send(
    const RequestHead& head) const {
  auto first = co_await send_once(head);
  if (!first) co_return first;
  // The order matters: auth.json is re-read just for a 401 on a request that carries auth. The
  // second answer is returned whatever it is, so a repeated 401 cannot loop.
  if (first->status == 401 && head.auth && state_->reload_auth()) {
    co_return co_await send_once(head);
  }
  co_return first;
}

namespace api {

namespace {

// The head's defaults supply the rest: GET, no query, no body, auth on.
template <class T>
ApiRequest<T> get(std::string path) {
  return {RequestHead{.path = std::move(path)}, &decode_response<T>};
}

template <class T, class Body>
std::expected<ApiRequest<T>, ApiError> with_body(http::Method method, std::string path,
                                                 const Body& body) {
  // The body is turned into JSON here, so the request keeps no reference to the caller's struct.
  Json value = json::to_json(body);
  return ApiRequest<T>{
      RequestHead{.path = std::move(path), .body = std::move(value), .method = method},
      &decode_response<T>};
}

}  // namespace

ApiRequest<ServiceInfoResponse> service_info_request() {
  return get<ServiceInfoResponse>("/api/service/info");
}
// Not built with get, because the channels need decode_channels to fill in their instance ids.
ApiRequest<std::vector<ChannelRuntime>> channels_request() {
  return {RequestHead{.path = "/api/channels"}, &decode_channels};
}
ApiRequest<std::vector<TunnelRuntime>> tunnels_request() {
  return get<std::vector<TunnelRuntime>>("/api/tunnels");
}
ApiRequest<std::vector<AgentRuntime>> agents_runtime_request() {
  return get<std::vector<AgentRuntime>>("/api/agents/runtime");
}
ApiRequest<std::vector<SessionListItem>> sessions_request() {
  return get<std::vector<SessionListItem>>("/api/sessions");
}
ApiRequest<AgentsConfig> agents_request() {
  return get<AgentsConfig>("/api/agents");
}
ApiRequest<std::vector<ModelProfileSummary>> model_profiles_request() {
  return get<std::vector<ModelProfileSummary>>("/api/model-profiles");
}
ApiRequest<WorkspacesResponse> workspaces_request() {
  return get<WorkspacesResponse>("/api/workspaces");
}
ApiRequest<LauncherPreferencesResponse> launcher_preferences_request() {
  return get<LauncherPreferencesResponse>("/api/launcher/preferences");
}

std::expected<ApiRequest<std::vector<LaunchSessionInfo>>, ApiError> launch_sessions_request(
    std::vector<std::string> agent_ids, std::vector<std::string> workspace_paths,
    bool include_archived, std::optional<std::uint64_t> limit) {
  // An absent limit is passed on as absent and written as null.
  LaunchSessionsBatchBody body{std::move(agent_ids), std::move(workspace_paths), include_archived,
                               limit};
  return with_body<std::vector<LaunchSessionInfo>>(http::Method::Post, "/api/launch-sessions",
                                                   body);
}

std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_agent_profile_request(
    std::string agent_id, std::optional<std::string> profile_id) {
  AgentProfileBody body{std::move(agent_id), std::move(profile_id)};
  return with_body<LauncherPreferencesResponse>(http::Method::Put, "/api/launcher/agent-profile",
                                                body);
}

std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_selected_agent_request(
    std::string agent_id) {
  SelectedAgentBody body{std::move(agent_id)};
  return with_body<LauncherPreferencesResponse>(http::Method::Put, "/api/launcher/selected-agent",
                                                body);
}

std::expected<ApiRequest<LauncherPreferencesResponse>, ApiError> set_agent_workspace_request(
    std::string agent_id, std::string workspace) {
  AgentWorkspaceBody body{std::move(agent_id), std::move(workspace)};
  return with_body<LauncherPreferencesResponse>(http::Method::Put, "/api/launcher/agent-workspace",
                                                body);
}

}  // namespace api

// The calls run in sequence, so the lists may stem from slightly different moments. With the
// default limits five exchanges may take up to 5 x 15 = 75 s, and longer if a 401 repeats one.
boost::asio::awaitable<std::expected<RuntimeSnapshot, TransportError>> load_runtime(
    const ApiClient& client) {
  RuntimeSnapshot out;
  auto service_request = api::service_info_request();
  auto service = co_await client.fetch(std::move(service_request));
  // Leaving here drops what was loaded so far; the caller gets a full snapshot or an error.
  if (!service) co_return std::unexpected(std::move(service.error()));
  out.service = std::move(*service);
  auto channels_request = api::channels_request();
  auto channels = co_await client.fetch(std::move(channels_request));
  if (!channels) co_return std::unexpected(std::move(channels.error()));
  out.channels = std::move(*channels);
  auto tunnels_request = api::tunnels_request();
  auto tunnels = co_await client.fetch(std::move(tunnels_request));
  if (!tunnels) co_return std::unexpected(std::move(tunnels.error()));
  out.tunnels = std::move(*tunnels);
  auto agents_request = api::agents_runtime_request();
  auto agents = co_await client.fetch(std::move(agents_request));
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  out.agents = std::move(*agents);
  auto sessions_request = api::sessions_request();
  auto sessions = co_await client.fetch(std::move(sessions_request));
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  out.sessions = std::move(*sessions);
  co_return out;
}

}  // namespace qb::tui::client
