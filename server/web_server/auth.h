#pragma once

// The admission checks of the local web server: how a presented token is read and compared,
// whether a request came straight from this machine, and the guards in front of the route
// groups. A guard answers with the refusal, or with nothing when the request may go on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "server/web_server/http.h"

namespace qb::server::web_server::auth {

// The value of the first Authorization header after "Bearer " or "bearer " (trimmed; may be
// empty); none when there is no such header or its value is not tabs and visible ASCII.
std::optional<std::string> bearer_token(const http::Headers& headers);

// %XX escapes decoded ('+' stays); a "%" without two hexadecimal digits is copied. When the
// decoded bytes are not UTF-8, the text comes back undecoded.
std::string percent_decode(std::string_view text);

// The bearer token when there is one (even empty), else the first "token=" piece of the query.
std::optional<std::string> request_token(const Request& request);

// "localhost", "127.0.0.1", "::1", any of them with a valid port ("[::1]:port" for IPv6).
bool is_loopback_host(std::string_view host);

// A loopback peer, a loopback Host and no proxy header (tailscale-funnel-request,
// x-forwarded-for, x-forwarded-host, forwarded).
bool is_local_request(const Request& request);

// A local request whose Origin (when it has one) is one of the server's built-in origins for the
// port of its Host.
bool is_local_same_origin(const Request& request);

// The key a model-API client presents: x-api-key, else x-goog-api-key (visible ASCII, not blank,
// taken as sent), else a bearer Authorization value.
std::optional<std::string> client_key(const http::Headers& headers);

// The client key check of /local-api: the key must equal the bridge token. Refuses with 401 and
// the bridge's error body ("missing local API bridge client key", "invalid local API bridge
// client key").
std::optional<Response> check_local_api_key(std::string_view bridge_token,
                                            const http::Headers& headers);

// The client key check of /local-agent: the agent token is tried first, then the API token.
// Refuses with 401 ("missing local agent API client key", "invalid local agent API client key").
std::optional<Response> check_local_agent_key(std::string_view agent_token,
                                              std::string_view api_token,
                                              const http::Headers& headers);

// Where a route takes the presented token from: the Authorization header only, or that and
// else the query (request_token). The query form is kept for the clients that can send nothing
// else: a browser's websocket upgrade, and the MCP address agents are given.
enum class TokenPlaces { Header, HeaderOrQuery };

// The token guard of the API group, the websockets and /mcp. `path` is the request path without
// the "/qb" prefix. Refuses with 401 and no body; on "/mcp" the MCP token is expected and the
// refusal is the JSON-RPC error -32001 with status 200.
std::optional<Response> require_token(const AuthState& tokens, std::string_view path,
                                      const Request& request, TokenPlaces places);

// The tokens the model-API group accepts.
struct ModelApiKeys {
  std::string api_token;
  std::string bridge_token;
  std::string agent_token;
  // When set, the agent token in force right now (it can be rotated while the server runs); it
  // takes the place of `agent_token`.
  std::function<std::string()> current_agent_token;
};

// The guard of the model-API group (/bridge, /local-api, /local-agent): only requests straight
// from this machine, with no Origin or one of the server's own; then the client key: the bridge
// token on /bridge and /local-api, the agent or API token on /local-agent. Not local or a foreign
// Origin: 403 with no body; a missing or wrong key: 401 with the bridge's error body.
std::optional<Response> require_model_api_key(const ModelApiKeys& keys, std::string_view path,
                                              const Request& request);

// The JSON-RPC answer to an /mcp call without the MCP token.
std::string_view mcp_unauthorized_body();

}  // namespace qb::server::web_server::auth
