#pragma once

// The image resolver's target and per-request context. The settings name a resolver target (a
// profile, one of its API kinds and a model); for each bridge request in which the resolver
// takes part the target becomes an ImageResolverContext: everything the resolver needs to call
// its vision model and find its caches. A context never changes once built; copying one shares
// its HTTP client and recorder and copies the rest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/settings.h"
#include "core/http/client.h"
#include "core/http/headers.h"
#include "core/profiles/profile.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "server/bridge/request_helpers.h"
#include "server/bridge/upstream_request.h"
#include "server/web_server/bridge_recording.h"

namespace qb::server::bridge::resolver {

// The error of every resolver operation: 400 or 404 for an unusable target, 422 for unusable
// image input, 500 for the resolver's own failures, 502 when its model fails it.
struct ImageResolverError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const ImageResolverError&) const = default;
};

struct ImageResolverTarget {
  std::string profile_id;  // trimmed
  std::string provider;    // the profile's catalog provider; empty until the profile is read
  std::string api_type;    // trimmed, one of the four API kind names
  std::string model;       // trimmed
  bool operator==(const ImageResolverTarget&) const = default;
};

struct ImageResolverContext {
  http::Headers headers;  // the catalog endpoint's fixed headers
  ImageResolverTarget target;
  std::string url;      // the non-streaming call of the target model
  std::string api_key;  // trimmed; never logged
  std::filesystem::path analysis_dir;
  std::filesystem::path attachments_dir;
  std::optional<web_server::BridgeRecordContext> record;
  std::shared_ptr<const http::Client> client;
  bool auth_header = false;  // the key goes as a bearer header also for anthropic and gemini
  api_bridge::neutral::ApiType api_kind = api_bridge::neutral::ApiType::OpenAiResponses;
};

// Whether the settings record names a usable target (enabled, non-blank profile and model, one
// of the four API kinds).
bool resolver_configured(const config::ImageInputSettings& record);

// The trimmed target of a complete record, with an empty provider; none otherwise.
std::optional<ImageResolverTarget> resolver_target(const config::ImageInputSettings& record);

// What building a context asks of the bridge: the target API configuration of a profile and
// kind, and the HTTP client for a profile (the shared one, or one through the settings proxy).
struct ResolverServices {
  std::function<std::expected<upstream::TargetApiConfig, BridgeHttpError>(
      std::string_view profile_id, std::string_view api_type)>
      target_api_config;
  std::function<std::expected<std::shared_ptr<const http::Client>, std::string>(
      const profiles::ProfileDef& profile)>
      http_client;
};

// The context of one request; the cache folders are derived from the data folder, not created.
// Blocking (the profile is read from disk).
std::expected<ImageResolverContext, ImageResolverError> build_context(
    const ResolverServices& services, ImageResolverTarget target,
    const std::optional<web_server::BridgeRecordContext>& record);

}  // namespace qb::server::bridge::resolver
