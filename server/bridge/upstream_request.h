#pragma once

// How a bridged request reaches its profile's provider: the profile's catalog endpoint and base
// URL for the target API kind, the upstream URL of one request body, the credentials and version
// headers, and the provider rules of the call.
//
// Credentials: the client presents the bridge's own key, which never goes upstream; the profile's
// API key does (or, for a profile without one, no credential at all).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/http/headers.h"
#include "core/json/json.h"
#include "core/profiles/profile.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/provider_compat.h"
#include "server/bridge/responses.h"
#include "server/web_server/bridge_recording.h"

namespace qb::server::bridge::upstream {

using api_bridge::neutral::ApiType;
using web_server::UpstreamCall;

inline constexpr std::string_view kMissingRouteModel =
    "Gemini upstream request is missing route model metadata";

// A profile resolved for one target API kind.
struct TargetApiConfig {
  std::string base_url;  // without trailing "/", never empty
  profiles::ProfileDef profile;
  std::map<std::string, std::string> headers;  // the catalog endpoint's own headers
  // Send the key as "Authorization: Bearer" also to Anthropic and Gemini upstreams.
  bool auth_header = false;
  // The "gemini" provider's "google-accounts" endpoint (Google Code Assist).
  bool google_code_assist = false;
  bool append_v1_path = true;
  ApiType upstream_kind = ApiType::OpenAiChat;
};

// The profile `profile_id` for the target kind named `target_api_type`. Refusals: 400 for a kind
// that is no API kind, one the profile does not enable, an unknown provider, a provider without
// an endpoint for the kind, or an empty base URL; 404 for a profile that does not exist.
std::expected<TargetApiConfig, BridgeHttpError> target_api_config(std::string_view profile_id,
                                                                  std::string_view target_api_type);

// The model named by "__qb_model" (when present, else "model"): a text, trimmed, without a
// leading "models/", that holds no "/", "?", "#" or ":"; none otherwise.
std::optional<std::string> route_model(const json::Json& body);

// "__qb_stream" when present (only JSON true is on), else "stream".
bool route_stream(const json::Json& body);

// The whole upstream URL of `body`: Code Assist's "/v1internal:" method, the OpenAI and Anthropic
// paths under the base (with "/v1" when configured and the base ends in no version), or Gemini's
// "/models/{model}:{method}" under a base that ends in v1, v1beta or v1alpha (else "/v1beta" is
// added). Fails for a Gemini body without a usable route model.
std::expected<std::string, std::string> endpoint_path(const TargetApiConfig& config,
                                                      const json::Json& body);

// The call `body` makes: its URL, the route model for a Gemini upstream, and its stream flag
// (route_stream for Gemini, "stream" otherwise). 422 when the URL cannot be made.
std::expected<UpstreamCall, BridgeHttpError> resolve_call(const TargetApiConfig& config,
                                                          const json::Json& body);

// Adds the credentials and version headers to `request`. Unless `credentials_supplied` (the
// profile's custom headers carry their own), a non-blank `api_key` goes trimmed as "x-api-key"
// (Anthropic) or "x-goog-api-key" (Gemini), or as "Authorization: Bearer" for the other kinds
// and whenever `auth_header` is set. The client's own credential headers are never forwarded.
// Anthropic upstreams always get "anthropic-version": the client's (tabs and visible ASCII) or
// "2023-06-01".
http::Request auth_headers(http::Request request, ApiType upstream_kind, bool auth_header,
                           bool credentials_supplied, const http::Headers& client_headers,
                           const std::optional<std::string>& api_key);

// The provider rules of a call to `profile` for the target kind: "kimi" for the Kimi coding
// endpoint of the Anthropic kind, the profile's provider otherwise; thinking as the profile's
// "openai-chat" reasoning effort says, whatever the target kind.
api_bridge::providers::ProviderCompat provider_compat_for_profile(
    const profiles::ProfileDef& profile, ApiType upstream_kind, std::string_view target_api_type);

// A DeepSeek moderation refusal ({"error":{"message":"Content Exists Risk"}}) replaced by the
// bridge's own error that names `label`; none without a label or for any other body.
std::optional<json::Json> content_risk_error(std::string_view body,
                                             const std::optional<std::string>& label);

}  // namespace qb::server::bridge::upstream
