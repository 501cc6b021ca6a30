/*
 * Turns the image settings into a resolver target, and a target into the context that one request
 * works with. resolver_target yields a trimmed target only for a complete record; build_context
 * then looks up the API configuration through the injected services, checks key, client, headers
 * and URL in that order, and stops at the first failure. The context is filled in only after all
 * checks have passed, so no partial one is returned.
 */
#include "server/bridge/resolver/target.h"

#include <fmt/format.h>
#include <utility>

#include "core/config/paths.h"
#include "core/json/json.h"
#include "core/profiles/profile_lookups.h"
#include "core/text/unicode.h"

namespace qb::server::bridge::resolver {

namespace {

// An absent value becomes the empty string. The result is built as its own string within the same
// expression, while the value_or temporary is still alive.
std::string trimmed(const std::optional<std::string>& text) {
  return std::string(text::trim_unicode_whitespace(text.value_or(std::string())));
}

// Stops at the first bad entry in name order, and the message gives the header's name but not its
// value.
std::expected<http::Headers, std::string> header_map(
    const std::map<std::string, std::string>& headers) {
  http::Headers out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (!http::valid_header_name(name)) {
      return std::unexpected(fmt::format("invalid HTTP header name '{}'", name));
    }
    if (!http::valid_header_value(value)) {
      return std::unexpected(fmt::format("invalid HTTP header value for '{}'", name));
    }
    out.push_back({name, value});
  }
  return out;
}

}  // namespace

bool resolver_configured(const config::ImageInputSettings& record) {
  return profiles::is_complete_api_target(record);
}

std::optional<ImageResolverTarget> resolver_target(const config::ImageInputSettings& record) {
  if (!resolver_configured(record)) return std::nullopt;
  return ImageResolverTarget{
      trimmed(record.profile_id), {}, trimmed(record.api_type), trimmed(record.model)};
}

std::expected<ImageResolverContext, ImageResolverError> build_context(
    const ResolverServices& services, ImageResolverTarget target,
    const std::optional<web_server::BridgeRecordContext>& record) {
  auto config = services.target_api_config(target.profile_id, target.api_type);
  // The lookup's own status is passed on, so a missing profile can stay a 404; the failures found
  // further down are reported as 400.
  if (!config) {
    return std::unexpected(ImageResolverError{config.error().status, config.error().message});
  }
  target.provider = config->profile.provider;

  const auto key = config->profile.credentials.find("api_key");
  std::string api_key;
  if (key != config->profile.credentials.end()) {
    api_key = std::string(text::trim_unicode_whitespace(key->second));
  }
  // Tested after trimming, so a key of blanks such as " \t " counts as missing.
  if (api_key.empty()) {
    return std::unexpected(ImageResolverError{
        400, fmt::format("image resolver profile '{}' has no API key", target.profile_id)});
  }

  auto client = services.http_client(config->profile);
  if (!client) return std::unexpected(ImageResolverError{400, std::move(client.error())});

  auto headers = header_map(config->headers);
  if (!headers) return std::unexpected(ImageResolverError{400, std::move(headers.error())});

  // A minimal body that serves only to derive the URL and is dropped afterwards. The model has to
  // be in it because some endpoints carry the model in the path, as Gemini's does.
  json::Json body = json::object_with_room(2);
  json::append_member(body, "model", json::Json(target.model));
  json::append_member(body, "__qb_model", json::Json(target.model));
  auto url = upstream::endpoint_path(*config, body);
  if (!url) {
    return std::unexpected(
        ImageResolverError{400, fmt::format("invalid image resolver endpoint: {}", url.error())});
  }

  const std::filesystem::path multimodal = config::data_dir() / "cache" / "multimodal";
  ImageResolverContext context;
  context.headers = std::move(*headers);
  // The target is moved from this late because the error messages and the body above still read
  // its profile and model.
  context.target = std::move(target);
  context.url = std::move(*url);
  context.api_key = std::move(api_key);
  context.analysis_dir = multimodal / "image-analysis";
  context.attachments_dir = multimodal / "attachments";
  context.record = record;
  context.client = std::move(*client);
  context.auth_header = config->auth_header;
  context.api_kind = config->upstream_kind;
  return context;
}

}  // namespace qb::server::bridge::resolver
