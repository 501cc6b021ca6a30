/*
 * Works out where an upstream request goes from the target configuration and the request body.
 * resolve_call is the main entry: it reads the stream flag, requires a model for Gemini targets,
 * then has endpoint_path build the URL. For Gemini, the "__qb_" keys written from the route take
 * precedence over the body's own "model" and "stream". UpstreamLogContext::make later copies the
 * resolved call into the fields used for logging.
 */
#include "server/bridge/upstream_call.h"

#include "core/http/url.h"
#include "core/profiles/endpoint_url.h"
#include "core/text/unicode.h"

namespace qb::server::bridge::upstream {

using api_bridge::neutral::ApiType;
using json::Json;

namespace {

constexpr std::string_view kMissingRouteModel =
    "Gemini upstream request is missing route model metadata";

// "__qb_stream" when present (only a JSON true streams), else "stream".
bool gemini_stream_flag(const Json& body) {
  const Json* value = json::find_member(body, "__qb_stream");
  if (!value) value = json::find_member(body, "stream");
  // The type is tested before get<bool>, which would throw on a string or a number.
  return value && value->is_boolean() && value->get<bool>();
}

bool plain_stream_flag(const Json& body) {
  const Json* value = json::find_member(body, "stream");
  return value && value->is_boolean() && value->get<bool>();
}

// Path below the API root for the kinds that share build_endpoint_url. Gemini gives an empty view,
// as endpoint_path puts the model and the method into its URL itself.
std::string_view api_path(ApiType kind) {
  switch (kind) {
    case ApiType::OpenAiResponses:
      return "responses";
    case ApiType::OpenAiChat:
      return "chat/completions";
    case ApiType::Anthropic:
      return "messages";
    case ApiType::Gemini:
      break;
  }
  return {};
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> route_model(const Json& body) {
  const Json* value = json::find_member(body, "__qb_model");
  // The fallback applies only when the key is absent. A "__qb_model" of the wrong type is refused,
  // even beside a valid "model".
  if (!value) value = json::find_member(body, "model");
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view model = text::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (model.empty()) return std::nullopt;
  // Runs before the character check, since the "/" of the prefix would otherwise refuse
  // "models/gemini-2.5-pro".
  if (model.starts_with("models/")) model.remove_prefix(7);
  // The model goes into the URL unescaped, where these characters would start another path
  // segment, a query, a fragment or the method part.
  if (model.find_first_of("/?#:") != std::string_view::npos) return std::nullopt;
  return std::string(model);
}

std::expected<std::string, std::string> endpoint_path(const TargetApiConfig& config,
                                                      const Json& body) {
  const std::string_view base = without_trailing_slashes(config.base_url);
  const std::string_view method =
      gemini_stream_flag(body) ? "streamGenerateContent?alt=sse" : "generateContent";
  // Tested before the kind, and needs no model in the path: a streaming body gives
  // "<base>/v1internal:streamGenerateContent?alt=sse".
  if (config.google_code_assist) {
    return std::string(base) + "/v1internal:" + std::string(method);
  }
  if (config.upstream_kind != ApiType::Gemini) {
    return profiles::endpoint_url::build_endpoint_url(base, api_path(config.upstream_kind),
                                                      config.append_v1_path);
  }
  const auto model = route_model(body);
  if (!model) return std::unexpected(std::string(kMissingRouteModel));
  std::string url(base);
  const auto slash = base.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (last != "v1alpha" && last != "v1beta" && last != "v1") url += "/v1beta";
  url += "/models/";
  url += *model;
  url += ':';
  url += method;
  return url;
}

std::expected<UpstreamCall, BridgeStatusError> resolve_call(const TargetApiConfig& route,
                                                            const Json& body) {
  UpstreamCall call;
  const bool gemini = route.upstream_kind == ApiType::Gemini;
  call.stream = gemini ? gemini_stream_flag(body) : plain_stream_flag(body);
  // Checked here as well as in endpoint_path, because the Code Assist branch there returns without
  // looking at the model.
  if (gemini) {
    call.model = route_model(body);
    if (!call.model)
      return std::unexpected(BridgeStatusError{422, std::string(kMissingRouteModel)});
  }
  auto url = endpoint_path(route, body);
  if (!url) return std::unexpected(BridgeStatusError{422, std::move(url.error())});
  call.url = std::move(*url);
  return call;
}

UpstreamLogContext UpstreamLogContext::make(std::string_view request_id,
                                            std::string_view profile_id,
                                            std::optional<std::string_view> route_scope,
                                            std::string_view target_api_type, ApiType client,
                                            const UpstreamCall& call) {
  UpstreamLogContext context;
  context.request_id = std::string(request_id);
  context.profile_id = std::string(profile_id);
  context.target_api_type = std::string(target_api_type);
  context.upstream = call.url;
  // The query is cut only from a URL that parses; other text is logged as it stands.
  if (http::parse_url(call.url)) {
    const auto query = call.url.find('?');
    if (query != std::string::npos) context.upstream.resize(query);
  }
  if (route_scope) context.route_scope = std::string(*route_scope);
  context.model = call.model;
  context.stream = call.stream;
  context.client_protocol = client;
  return context;
}

}  // namespace qb::server::bridge::upstream
