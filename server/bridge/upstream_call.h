#pragma once

// Where one upstream call goes: the target API configuration of a route (as far as the call
// needs it), the model of a Gemini route, the full upstream URL, the stream flag, and the fields
// of the warning the sender logs when it retries after HTTP 429.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/profiles/profile.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "server/bridge/request_helpers.h"

namespace qb::server::bridge::upstream {

// One API kind of a profile as the upstream serves it.
struct TargetApiConfig {
  std::string base_url;  // trailing "/" removed; never empty
  profiles::ProfileDef profile;
  std::map<std::string, std::string> headers;  // the catalog endpoint's fixed headers
  bool auth_header = false;         // the key goes as a bearer header also for anthropic, gemini
  bool google_code_assist = false;  // Google's Code Assist service
  bool append_v1_path = true;
  api_bridge::neutral::ApiType upstream_kind = api_bridge::neutral::ApiType::OpenAiResponses;
};

// The model of a Gemini URL: "__qb_model" when present, else "model"; a non-blank string,
// trimmed, without a leading "models/", holding none of "/", "?", "#", ":".
std::optional<std::string> route_model(const json::Json& body);

// The full upstream URL of a request body on the configuration, or why there is none.
std::expected<std::string, std::string> endpoint_path(const TargetApiConfig& config,
                                                      const json::Json& body);

struct UpstreamCall {
  std::string url;
  std::optional<std::string> model;  // a Gemini route's model
  bool stream = false;
};

// The URL, Gemini model and stream flag of the call; 422 when a Gemini body names no usable
// model or the URL cannot be built.
std::expected<UpstreamCall, BridgeStatusError> resolve_call(const TargetApiConfig& route,
                                                            const json::Json& body);

// The fields of the upstream sender's retry warning.
struct UpstreamLogContext {
  std::string request_id;
  std::string profile_id;
  std::string target_api_type;  // as the route named it
  std::string upstream;         // the URL without its query
  std::optional<std::string> route_scope;
  std::optional<std::string> model;
  bool stream = false;
  api_bridge::neutral::ApiType client_protocol = api_bridge::neutral::ApiType::OpenAiResponses;

  static UpstreamLogContext make(std::string_view request_id, std::string_view profile_id,
                                 std::optional<std::string_view> route_scope,
                                 std::string_view target_api_type,
                                 api_bridge::neutral::ApiType client, const UpstreamCall& call);
};

}  // namespace qb::server::bridge::upstream
