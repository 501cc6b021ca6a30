/*
 * Tests a profile draft by sending small requests to its provider. test_profile_connection turns
 * the draft into a temporary profile, rejects what cannot be tested, builds one HTTP client and
 * awaits `probe_kind` for one API kind after another. `probe_kind` gathers the endpoint, base URL,
 * model, body, URL and key before it sends, so an incomplete draft fails without a request for
 * that kind. API kinds are plain strings, and probe_url, probe_body and `apply_auth_headers` each
 * branch on them, so a new kind has to be added to all three.
 */
#include "desktop/profiles/test_connection.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/agents/runtime/summary.h"
#include "core/config/settings.h"
#include "core/http/headers.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/endpoint_url.h"
#include "core/text/unicode.h"

namespace qb::desktop::profiles {

namespace pf = ::qb::profiles;
using json::Json;

namespace {

// This bounds a single request, not the whole test: with three enabled kinds the probes may take
// up to 3 × 45 = 135 seconds.
constexpr auto kProbeLimit = std::chrono::seconds(45);

std::unexpected<std::string> unsupported(std::string_view kind) {
  return std::unexpected(fmt::format("unsupported API kind '{}'", kind));
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim_unicode_whitespace(text));
}

// The base URL of a probe: the config's, else the endpoint's default, without trailing "/".
std::string base_url_of(const pf::ProfileApiConfig& config, const pf::EndpointDef& endpoint) {
  // A base URL of only whitespace counts as unset and gives way to the endpoint's default. The
  // result can still be empty, which `probe_kind` reports as a missing base URL.
  std::string base = config.base_url ? trimmed(*config.base_url) : std::string();
  if (base.empty()) base = trimmed(endpoint.default_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Finds the catalog endpoint for a kind, preferring the one named in the profile's config. On
// success the pointer is never null, and the caller does not own what it points to.
std::expected<const pf::EndpointDef*, std::string> endpoint_for(const pf::ProfileDef& profile,
                                                                const pf::ProviderCatalog& provider,
                                                                const std::string& kind) {
  std::optional<std::string> endpoint_id;
  if (auto it = profile.api_configs.find(kind); it != profile.api_configs.end())
    endpoint_id = it->second.endpoint_id;
  // Without an endpoint id the choice is left to find_endpoint, by kind alone. The view borrows
  // from the local `endpoint_id`, which lives past the call.
  const pf::EndpointDef* endpoint = provider.find_endpoint(
      kind, endpoint_id ? std::optional<std::string_view>(*endpoint_id) : std::nullopt);
  if (endpoint == nullptr) {
    std::string text =
        fmt::format("provider '{}' has no endpoint for api kind '{}'", provider.id, kind);
    // The id is named only if the profile asked for one, which tells a wrong endpoint id from a
    // kind the provider lacks.
    if (endpoint_id) text += fmt::format(" endpoint_id '{}'", *endpoint_id);
    return std::unexpected(std::move(text));
  }
  return endpoint;
}

// Gives "404 Not Found" for 404; a status with no known phrase keeps its number in front of the
// placeholder text.
std::string status_with_reason(int status) {
  const auto reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason ? *reason : "<unknown status code>");
}

// Adds the key in the header each API expects: a bearer token for the OpenAI kinds, x-goog-api-key
// for Gemini and x-api-key for the rest.
void apply_auth_headers(http::Headers& headers, std::string_view kind, const std::string& key) {
  if (kind == "openai-responses" || kind == "openai-chat") {
    headers.push_back({"authorization", "Bearer " + key});
  } else if (kind == "gemini") {
    headers.push_back({"x-goog-api-key", key});
  } else {
    headers.push_back({"x-api-key", key});
  }
  // Anthropic's API also requires a version header, which comes on top of the key added by the
  // last branch above.
  if (kind == "anthropic") headers.push_back({"anthropic-version", "2023-06-01"});
}

// One probe of one kind: the URL that answered, or why not.
boost::asio::awaitable<std::expected<std::string, std::string>> probe_kind(
    const pf::ProfileDef& profile, const pf::ProviderCatalog& provider, std::string kind,
    http::Client client) {
  // `kind` and `client` live in the coroutine's own frame, but `profile` and `provider` are
  // references and must outlive the awaited request. test_profile_connection ensures this for the
  // profile by keeping it as a local while it awaits.
  auto endpoint = endpoint_for(profile, provider, kind);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const auto config = profile.api_configs.find(kind);
  // `endpoint_for` accepts a profile without a config for this kind, so the iterator has to be
  // checked here before it is used.
  if (config == profile.api_configs.end())
    co_return std::unexpected(fmt::format("API config '{}' is missing.", kind));
  const std::string base = base_url_of(config->second, **endpoint);
  if (base.empty()) co_return std::unexpected(std::string("Base URL is required."));
  // The model is settled before the body and URL because either may carry it: Gemini takes it in
  // the URL, the other kinds in the body.
  auto model = resolve_model(profile, **endpoint, kind);
  if (!model) co_return std::unexpected(std::move(model.error()));
  auto body = probe_body(kind, *model);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto url = probe_url(kind, base, **endpoint, *model);
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto key_entry = profile.credentials.find("api_key");
  const std::string key =
      key_entry == profile.credentials.end() ? std::string() : trimmed(key_entry->second);
  // A blank key counts as missing. This is the last check before sending, so a draft lacking both
  // model and key reports the model first.
  if (key.empty()) co_return std::unexpected(std::string("API key is required."));

  http::Request request;
  request.method = http::Method::Post;
  request.url = *url;
  request.headers.push_back({"content-type", "application/json"});
  // The catalog's own headers for this endpoint go in before the authentication headers.
  for (const auto& [name, value] : (*endpoint)->headers) request.headers.push_back({name, value});
  apply_auth_headers(request.headers, kind, key);
  request.body = json::to_compact(*body);
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(response.error().message());
  // Redirects are not followed, so a 301 ends up here and fails like a 404 or 500, with its
  // status, the URL and a summary of the body.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fmt::format("HTTP {} at {}: {}", status_with_reason(response->status),
                                          *url, agents::runtime::summarize_text(response->body)));
  }
  // A success status with a blank body still fails. Any other body passes: the reply is neither
  // parsed nor compared with what the prompt asks for.
  if (text::trim_unicode_whitespace(response->body).empty())
    co_return std::unexpected(fmt::format("Provider returned an empty response from {}.", *url));
  co_return *url;
}

}  // namespace

std::expected<std::string, std::string> probe_url(std::string_view kind, std::string_view base,
                                                  const pf::EndpointDef& endpoint,
                                                  std::string_view model) {
  namespace eu = pf::endpoint_url;
  if (kind == "openai-responses")
    return eu::build_endpoint_url(base, "responses", endpoint.append_v1_path);
  if (kind == "openai-chat")
    return eu::build_endpoint_url(base, "chat/completions", endpoint.append_v1_path);
  if (kind == "anthropic") return eu::build_endpoint_url(base, "messages", endpoint.append_v1_path);
  if (kind == "gemini") {
    // Takes the text after the last "/", or the whole base if it has none. A base ending in
    // "/v1beta" is used as it is, and one without a version gets "/v1beta" added. This relies on
    // trailing slashes being gone, as `base_url_of` leaves it: after "/v1beta/" the last part
    // would be empty and the version would be added twice.
    const std::string_view last =
        base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
    const bool versioned = last == "v1" || last == "v1beta" || last == "v1alpha";
    return fmt::format("{}{}/models/{}:generateContent", base, versioned ? "" : "/v1beta", model);
  }
  return unsupported(kind);
}

std::expected<Json, std::string> probe_body(std::string_view kind, std::string_view model) {
  const std::string prompt(kProbePrompt);
  Json body = Json::object();
  // Shared by the chat and Anthropic bodies, which take the same role and content pair; the other
  // two kinds build their own form from `prompt`.
  const Json message = Json{{"role", "user"}, {"content", prompt}};
  if (kind == "openai-responses") {
    body["model"] = model;
    body["input"] = prompt;
    body["max_output_tokens"] = 32;
    // Streaming is off so that the reply comes as one ordinary body, which the caller checks for
    // being empty. Gemini needs no such field, since the generateContent method in its URL does
    // not stream.
    body["stream"] = false;
  } else if (kind == "openai-chat") {
    body["model"] = model;
    body["messages"] = Json::array({message});
    body["max_tokens"] = 8;
    body["stream"] = false;
  } else if (kind == "anthropic") {
    body["model"] = model;
    body["max_tokens"] = 8;
    body["messages"] = Json::array({message});
    body["stream"] = false;
  } else if (kind == "gemini") {
    // The model travels in the URL only.
    Json part = Json::object();
    part["text"] = prompt;
    Json content = Json::object();
    content["role"] = "user";
    content["parts"] = Json::array({part});
    body["contents"] = Json::array({content});
    body["generationConfig"] = Json{{"maxOutputTokens", 8}};
  } else {
    return unsupported(kind);
  }
  return body;
}

std::expected<std::string, std::string> resolve_model(const pf::ProfileDef& profile,
                                                      const pf::EndpointDef& endpoint,
                                                      std::string_view kind) {
  std::optional<std::string> name;
  if (auto it = profile.api_configs.find(std::string(kind)); it != profile.api_configs.end()) {
    const auto& config = it->second;
    // A blank model counts as unset, so the search goes on to the entries below.
    if (config.model && !trimmed(*config.model).empty()) name = trimmed(*config.model);
    for (const auto& entry : config.models) {
      // Stops at the first name found, so a model set in the config beats the list. Without one,
      // entries A (disabled), B and C (both enabled) give B.
      if (name) break;
      if (entry.enabled) name = entry.id;
    }
  }
  if (!name && !endpoint.models.empty()) name = endpoint.models.front().id;
  if (!name) return std::unexpected(std::string("Model is required."));
  // A name the endpoint recognises is replaced by its canonical id. Any other name is sent
  // unchanged, so a model outside the catalog can be tested too.
  if (auto canonical = endpoint.canonical_model_id(*name)) return *canonical;
  return *name;
}

std::expected<http::Client, std::string> build_test_client(const pf::ProfileDef& profile) {
  http::Options options;
  options.limits.total = kProbeLimit;
  // With no redirects allowed, a 3xx answer is handed back to `probe_kind` as the response.
  options.redirects.max = 0;
  if (profile.use_settings_proxy) {
    const auto settings = config::load_settings();
    // A profile may ask for the settings proxy while the settings have it switched off; the client
    // then connects without one, and that is no error.
    if (settings->proxy.enabled) {
      const std::string url =
          settings->proxy.http_proxy ? trimmed(*settings->proxy.http_proxy) : std::string();
      // An enabled proxy without a URL is an error, so the test does not quietly go out directly
      // when a proxy was expected.
      if (url.empty())
        return std::unexpected(
            std::string("Settings proxy is enabled for this profile but HTTP proxy URL is empty"));
      // Despite the setting's name, SOCKS5 URLs are accepted as well. The prefixes are matched in
      // lower case, and a URL without a scheme is refused.
      if (!url.starts_with("http://") && !url.starts_with("https://") &&
          !url.starts_with("socks5://") && !url.starts_with("socks5h://"))
        return std::unexpected(
            fmt::format("invalid Settings proxy HTTP URL: unsupported proxy scheme in {}", url));
      options.proxy.url = url;
      options.proxy.no_proxy = settings->proxy.no_proxy.value_or("");
    }
  }
  return http::Client(std::move(options));
}

boost::asio::awaitable<std::expected<Json, std::string>> test_profile_connection(Json args) {
  auto draft = pf::ProfileDraft::from_json_value(args.at("draft"));
  if (!draft)
    co_return std::unexpected("invalid args `draft` for command `profiles_test_connection`: " +
                              draft.error().message());
  // into_profile needs an id, so the draft gets a placeholder; the profile exists only for this
  // test.
  const pf::ProfileDef profile = std::move(*draft).into_profile("__test__");
  if (profile.auth_mode != pf::AuthMode::ApiKey)
    co_return std::unexpected(std::string("Connection test currently supports API key profiles."));
  const std::vector<std::string> kinds = pf::enabled_api_kinds(profile);
  if (kinds.empty()) co_return std::unexpected(std::string("Pick at least one API type."));
  const pf::ProviderCatalog* provider = pf::catalog::find_provider(profile.provider);
  if (provider == nullptr)
    co_return std::unexpected(fmt::format("unknown provider '{}'", profile.provider));
  // The client is built once, before the first probe, so a bad proxy setting ends the test before
  // any request is sent.
  auto client = build_test_client(profile);
  if (!client) co_return std::unexpected(std::move(client.error()));

  Json tested = Json::array();
  for (const std::string& kind : kinds) {
    auto url = co_await probe_kind(profile, *provider, kind, *client);
    // The first failure discards the results gathered so far. If openai-chat answers and gemini
    // has no base URL, the whole answer is "gemini: Base URL is required."
    if (!url) co_return std::unexpected(fmt::format("{}: {}", kind, url.error()));
    Json entry = json::object_with_room(2);
    entry["apiType"] = kind;
    entry["url"] = std::move(*url);
    tested.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["testedEndpoints"] = std::move(tested);
  co_return result;
}

}  // namespace qb::desktop::profiles
