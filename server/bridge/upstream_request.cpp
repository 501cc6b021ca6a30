/*
 * Turns a profile id, a target API kind and a request body into what one upstream call needs.
 * target_api_config comes first: it finds the catalog endpoint and lets the profile's own settings
 * override that endpoint's defaults. resolve_call then reads the body against this config for the
 * URL, model and stream flag, while auth_headers and provider_compat_for_profile supply the
 * credentials and the provider rules. content_risk_error stands apart and works on an upstream's
 * error body. The functions share no state, and refusals come back as values.
 */
#include "server/bridge/upstream_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/api_type.h"
#include "core/profiles/catalog.h"
#include "core/profiles/endpoint_url.h"
#include "core/profiles/profile_files.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "server/web_server/origin.h"

namespace qb::server::bridge::upstream {
namespace {

// Matches by asking api_type_text for each kind's name, so spelling and case must agree exactly:
// "openai" is no kind, "openai-chat" is.
std::optional<ApiType> parse_api_kind(std::string_view text) {
  for (const auto kind :
       {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic, ApiType::Gemini}) {
    if (api_bridge::neutral::api_type_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The key's value when present (a missing "__qb_model" or "__qb_stream" falls back to `other`).
const json::Json* route_member(const json::Json& body, std::string_view key,
                               std::string_view other) {
  if (!body.is_object()) return nullptr;
  if (const auto* value = json::find_member(body, key)) return value;
  return json::find_member(body, other);
}

bool is_true(const json::Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The streaming form ends in a query string, so it has to be the last part of the URL. alt=sse
// asks Gemini for server-sent events instead of one JSON array.
std::string_view gemini_method(bool stream) {
  return stream ? "streamGenerateContent?alt=sse" : "generateContent";
}

}  // namespace

std::expected<TargetApiConfig, BridgeHttpError> target_api_config(
    std::string_view profile_id, std::string_view target_api_type) {
  // The kind is checked before the profile is loaded, so a bad kind gives 400 even when the
  // profile doesn't exist either.
  const auto target = parse_api_kind(target_api_type);
  if (!target) {
    return std::unexpected(BridgeHttpError{
        400, fmt::format("unsupported bridge target api kind '{}'", target_api_type)});
  }
  auto profile = profiles::load_profile(profile_id);
  if (!profile)
    return std::unexpected(BridgeHttpError{404, fmt::format("profile '{}' not found", profile_id)});
  const auto enabled = profiles::enabled_api_kinds(*profile);
  if (std::ranges::find(enabled, target_api_type) == enabled.end()) {
    return std::unexpected(BridgeHttpError{
        400,
        fmt::format("profile '{}' does not expose api kind '{}'", profile_id, target_api_type)});
  }
  const auto* provider = profiles::catalog::find_provider(profile->provider);
  if (!provider) {
    return std::unexpected(
        BridgeHttpError{400, fmt::format("unknown provider '{}'", profile->provider)});
  }
  const auto config = profiles::api_config_for(*profile, target_api_type);
  std::optional<std::string_view> endpoint_id;
  if (config && config->endpoint_id) endpoint_id = *config->endpoint_id;
  const auto* endpoint = provider->find_endpoint(target_api_type, endpoint_id);
  if (!endpoint) {
    const std::string suffix =
        endpoint_id ? fmt::format(" endpoint_id '{}'", *endpoint_id) : std::string();
    return std::unexpected(
        BridgeHttpError{400, fmt::format("provider '{}' does not expose api kind '{}'{}",
                                         profile->provider, target_api_type, suffix)});
  }
  // A base URL present in the profile wins even when it is empty: "" does not fall back to the
  // catalog default but ends in the refusal below.
  const std::string_view base =
      config && config->base_url ? std::string_view(*config->base_url) : endpoint->default_base_url;
  TargetApiConfig out;
  out.base_url = std::string(without_trailing_slashes(base));
  if (out.base_url.empty()) {
    return std::unexpected(
        BridgeHttpError{400, fmt::format("profile '{}' has no base URL for api kind '{}'",
                                         profile_id, target_api_type)});
  }
  // Presence decides here, not the value, so a profile's explicit false overrides an endpoint's
  // true.
  out.append_v1_path =
      config && config->append_v1_path ? *config->append_v1_path : endpoint->append_v1_path;
  out.google_code_assist =
      profile->provider == "gemini" && endpoint->effective_id() == "google-accounts";
  // Code Assist speaks Gemini whatever target kind the profile was resolved for, so here the
  // endpoint and not the requested kind settles the URL and header form.
  out.upstream_kind = out.google_code_assist ? ApiType::Gemini : *target;
  out.auth_header = endpoint->auth_header;
  out.headers = endpoint->headers;
  // Moved last: the provider name is read from the profile above, and config may refer to it.
  out.profile = std::move(*profile);
  return out;
}

std::optional<std::string> route_model(const json::Json& body) {
  const auto* value = route_member(body, "__qb_model", "model");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The order matters: trimming lets the prefix match in " models/gemini ", and the prefix goes
  // before the character check, which would otherwise refuse its slash. A name such as a:b is
  // refused because ":" separates model and method in the URL, and "/", "?" or "#" would change
  // its path or start a query or fragment.
  std::string_view model = text::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (model.empty()) return std::nullopt;
  if (model.starts_with("models/")) model.remove_prefix(7);
  if (model.find_first_of("/?#:") != std::string_view::npos) return std::nullopt;
  return std::string(model);
}

bool route_stream(const json::Json& body) {
  return is_true(route_member(body, "__qb_stream", "stream"));
}

std::expected<std::string, std::string> endpoint_path(const TargetApiConfig& config,
                                                      const json::Json& body) {
  // Trimmed again because a config need not come from target_api_config.
  const std::string_view base = without_trailing_slashes(config.base_url);
  // Must precede the model lookup: a Code Assist config also has kind Gemini, but its URL names no
  // model.
  if (config.google_code_assist)
    return fmt::format("{}/v1internal:{}", base, gemini_method(route_stream(body)));
  switch (config.upstream_kind) {
    case ApiType::OpenAiResponses:
      return profiles::endpoint_url::build_endpoint_url(base, "responses", config.append_v1_path);
    case ApiType::OpenAiChat:
      return profiles::endpoint_url::build_endpoint_url(base, "chat/completions",
                                                        config.append_v1_path);
    case ApiType::Anthropic:
      return profiles::endpoint_url::build_endpoint_url(base, "messages", config.append_v1_path);
    case ApiType::Gemini:
      break;
  }
  const auto model = route_model(body);
  if (!model) return std::unexpected(std::string(kMissingRouteModel));
  const auto slash = base.rfind('/');
  const auto last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  const bool versioned = last == "v1alpha" || last == "v1beta" || last == "v1";
  return fmt::format("{}{}/models/{}:{}", base, versioned ? "" : "/v1beta", *model,
                     gemini_method(route_stream(body)));
}

std::expected<UpstreamCall, BridgeHttpError> resolve_call(const TargetApiConfig& config,
                                                          const json::Json& body) {
  const bool gemini = config.upstream_kind == ApiType::Gemini;
  UpstreamCall call;
  // This also refuses a Code Assist body without a model, which endpoint_path alone would accept
  // because that URL leaves the model out.
  if (gemini) {
    call.model = route_model(body);
    if (!call.model) return std::unexpected(BridgeHttpError{422, std::string(kMissingRouteModel)});
  }
  auto url = endpoint_path(config, body);
  if (!url) return std::unexpected(BridgeHttpError{422, std::move(url.error())});
  call.url = std::move(*url);
  // Other kinds read the plain "stream" member and ignore "__qb_stream"; the object check comes
  // first because the body may be an array or a scalar.
  call.stream = gemini ? route_stream(body)
                       : is_true(body.is_object() ? json::find_member(body, "stream") : nullptr);
  return call;
}

http::Request auth_headers(http::Request request, ApiType upstream_kind, bool auth_header,
                           bool credentials_supplied, const http::Headers& client_headers,
                           const std::optional<std::string>& api_key) {
  const bool native =
      !auth_header && (upstream_kind == ApiType::Anthropic || upstream_kind == ApiType::Gemini);
  // Headers are appended and existing ones stay, so adding the key beside custom credentials would
  // send both.
  if (!credentials_supplied && api_key) {
    const std::string_view key = text::trim_unicode_whitespace(*api_key);
    if (!key.empty()) {
      if (!native) {
        request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
      } else {
        request.headers.push_back(
            {upstream_kind == ApiType::Anthropic ? "x-api-key" : "x-goog-api-key",
             std::string(key)});
      }
    }
  }
  if (upstream_kind == ApiType::Anthropic) {
    // Sent whether or not a key was. An empty client version passes visible_ascii and is forwarded
    // as empty; one with a control character gives way to the default.
    const auto version = http::find_header(client_headers, "anthropic-version");
    request.headers.push_back({"anthropic-version", version && web_server::visible_ascii(*version)
                                                        ? std::string(*version)
                                                        : std::string("2023-06-01")});
  }
  return request;
}

api_bridge::providers::ProviderCompat provider_compat_for_profile(
    const profiles::ProfileDef& profile, ApiType upstream_kind, std::string_view target_api_type) {
  (void)upstream_kind;  // the rules are chosen by provider alone
  std::string_view provider = profile.provider;
  if (target_api_type == "anthropic") {
    // Tied to the target kind, since one profile can be called for several: the same profile
    // called as openai-chat keeps its own provider's rules.
    const auto anthropic = profiles::api_config_for(profile, "anthropic");
    if (anthropic && anthropic->endpoint_id == "kimi-coding") provider = "kimi";
  }
  std::optional<std::string_view> effort;
  const auto chat = profiles::api_config_for(profile, "openai-chat");
  if (chat && chat->reasoning_effort) effort = *chat->reasoning_effort;
  const auto& deepseek = profile.provider_settings.deepseek;
  return api_bridge::providers::ProviderCompat::detect(
      provider, {deepseek.thinking, deepseek.replay_reasoning_content},
      api_bridge::providers::thinking_preference(effort));
}

std::optional<json::Json> content_risk_error(std::string_view body,
                                             const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* error = json::find_member(*parsed, "error");
  const auto* message =
      error != nullptr && error->is_object() ? json::find_member(*error, "message") : nullptr;
  // An exact comparison with a JSON string: another case, a trailing "!" or a message that is no
  // string yields no replacement.
  if (message == nullptr || *message != "Content Exists Risk") return std::nullopt;
  json::Json inner = json::Json::object();
  json::set_member(inner, "message",
                   *label +
                       ": DeepSeek rejected the request with Content Exists Risk. This usually "
                       "means the prompt or injected web search result triggered DeepSeek "
                       "content moderation.");
  json::set_member(inner, "type", "quillbay_bridge_upstream_content_risk");
  json::set_member(inner, "code", "upstream_content_risk");
  json::set_member(inner, "upstream_error", *error);
  json::Json out = json::Json::object();
  json::set_member(out, "error", std::move(inner));
  return out;
}

}  // namespace qb::server::bridge::upstream
