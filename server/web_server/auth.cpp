/*
 * Decides whether a request may go on, by the token it presents and, for the model API, also by
 * where it comes from. require_token reads a bearer or query token; require_model_api_key first
 * demands a local, same-origin request and then a client key. Nothing is kept between calls: the
 * expected tokens are passed in each time. A token that is absent and one that is empty are kept
 * apart while reading, and an empty expected token matches no request.
 */
#include "server/web_server/auth.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/http/url.h"
#include "core/json/json.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/constant_time.h"
#include "server/web_server/origin.h"

namespace qb::server::web_server::auth {
namespace {

// 0-65535 with an optional leading "+".
bool valid_port(std::string_view text) {
  // One plus sign is dropped; from_chars takes no sign for an unsigned value, so "-1" and "++1"
  // fail. The length cap rules out overflow, and "65536" passes it only to fail the range check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  return r.ec == std::errc{} && r.ptr == end && value <= 65535;
}

bool peer_is_loopback(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  if (peer.is_v6()) return peer.to_v6() == boost::asio::ip::address_v6::loopback();
  return false;
}

constexpr std::array<std::string_view, 4> kProxyHeaders{
    "tailscale-funnel-request", "x-forwarded-for", "x-forwarded-host", "forwarded"};

}  // namespace

std::optional<std::string> bearer_token(const http::Headers& headers) {
  const auto value = http::find_header(headers, "authorization");
  if (!value || !visible_ascii(*value) || value->size() < 7) return std::nullopt;
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  // "Bearer " alone is 7 characters and yields an empty token, not none, so request_token stops
  // here and doesn't look at the query.
  return std::string(text::trim_ascii(value->substr(7)));
}

std::string percent_decode(std::string_view encoded) {
  auto out = http::detail::percent_decode(encoded);
  if (!text::is_valid_utf8(out)) return std::string(encoded);
  return out;
}

std::optional<std::string> request_token(const Request& request) {
  if (auto bearer = bearer_token(request.headers)) return bearer;
  std::string_view query = request.query;
  if (query.empty() && request.target.find('?') == std::string::npos) return std::nullopt;
  // For "a=1&token=T&token=W" the first piece is dropped, the second returns "T" and the third is
  // not reached.
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return percent_decode(piece.substr(6));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool is_loopback_host(std::string_view host) {
  const std::string h = text::ascii_lower(text::trim_ascii(host));
  // The bare IPv6 form must match here, since the colon split below would cut "::1" at its first
  // character.
  if (h == "::1" || h == "localhost" || h == "127.0.0.1") return true;
  std::string_view v = h;
  if (v.starts_with('[')) {
    const auto close = v.find(']');
    // In "[::1]:12358" close is 4, so the name is the 3 characters "::1" and rest is ":12358".
    if (close == std::string_view::npos || v.substr(1, close - 1) != "::1") return false;
    const auto rest = v.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && valid_port(rest.substr(1));
  }
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = v.substr(0, colon);
  return (name == "localhost" || name == "127.0.0.1") && valid_port(v.substr(colon + 1));
}

bool is_local_request(const Request& request) {
  if (!peer_is_loopback(request.peer)) return false;
  const auto host = request.header("host");
  if (!host || !visible_ascii(*host) || !is_loopback_host(*host)) return false;
  // Presence is enough to refuse: an empty x-forwarded-host counts too.
  return std::ranges::none_of(
      kProxyHeaders, [&](std::string_view name) { return request.header(name).has_value(); });
}

bool is_local_same_origin(const Request& request) {
  if (!is_local_request(request)) return false;
  const auto origin = request.header("origin");
  if (!origin || !visible_ascii(*origin)) return true;
  const auto host_header = request.header("host");
  if (!host_header || !visible_ascii(*host_header)) return false;
  std::string host(text::trim_ascii(*host_header));
  // An IPv6 address needs brackets inside a URL, but is_local_request also lets the bare form
  // through.
  if (host == "::1") host = "[::1]";
  const auto parsed = parse_origin("http://" + host);
  if (!parsed) return false;
  return is_app_origin(*origin, parsed->port.value_or(80));
}

std::optional<std::string> client_key(const http::Headers& headers) {
  auto named = http::find_header(headers, "x-api-key");
  // Looked up only when x-api-key is absent, so a blank or non-ASCII x-api-key hides this header
  // and leaves just the bearer value.
  if (!named) named = http::find_header(headers, "x-goog-api-key");
  if (named && visible_ascii(*named) && !text::trim_ascii(*named).empty())
    return std::string(*named);
  auto bearer = bearer_token(headers);
  // An empty bearer counts as no key, so the checks below answer "missing" and not "invalid".
  if (bearer && bearer->empty()) return std::nullopt;
  return bearer;
}

std::string_view mcp_unauthorized_body() {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized — Quillbay MCP requires a token. Restart your coding agent so it reloads the MCP config written by the Quillbay daemon (includes ?token=… in the URL)."}})";
}

std::optional<Response> require_token(const AuthState& tokens, std::string_view path,
                                      const Request& request, TokenPlaces places) {
  if (path.empty()) path = "/";
  const bool mcp = path == "/mcp";
  const auto& expected = mcp ? tokens.mcp_token : tokens.api_token;
  const auto presented =
      places == TokenPlaces::HeaderOrQuery ? request_token(request) : bearer_token(request.headers);
  // Without the test for an empty expected token, a server that has none would admit "Bearer "
  // with nothing after it.
  if (presented && !expected.empty() && util::constant_time_eq(expected, *presented))
    return std::nullopt;
  if (mcp) return json_response(200, std::string(mcp_unauthorized_body()));
  return empty_response(401);
}

namespace {

// An empty token is never presented successfully.
bool token_matches(std::string_view token, std::string_view key) {
  return !token.empty() && util::constant_time_eq(token, key);
}

}  // namespace

std::optional<Response> check_local_api_key(std::string_view bridge_token,
                                            const http::Headers& headers) {
  const auto key = client_key(headers);
  if (!key) return bridge_error_response(401, "missing local API bridge client key");
  if (token_matches(bridge_token, *key)) return std::nullopt;
  return bridge_error_response(401, "invalid local API bridge client key");
}

std::optional<Response> check_local_agent_key(std::string_view agent_token,
                                              std::string_view api_token,
                                              const http::Headers& headers) {
  const auto key = client_key(headers);
  if (!key) return bridge_error_response(401, "missing local agent API client key");
  if (token_matches(agent_token, *key) || token_matches(api_token, *key)) return std::nullopt;
  return bridge_error_response(401, "invalid local agent API client key");
}

// Locality and Origin are judged before the key is read, so a right key sent with a proxy header
// still gets 403.
std::optional<Response> require_model_api_key(const ModelApiKeys& keys, std::string_view path,
                                              const Request& request) {
  // Never through a tunnel or proxy, and never for another site's page.
  if (!is_local_same_origin(request)) return empty_response(403);
  if (path.starts_with("/local-agent/")) {
    // The callback is asked on each /local-agent/ request, so a rotation counts at once. This
    // string must outlive the call below, which takes only a view of it.
    const std::string agent =
        keys.current_agent_token ? keys.current_agent_token() : keys.agent_token;
    return check_local_agent_key(agent, keys.api_token, request.headers);
  }
  return check_local_api_key(keys.bridge_token, request.headers);
}

}  // namespace qb::server::web_server::auth
