#pragma once

// The Google Code Assist steps of an upstream request that need more than JSON: the Cloud project
// of a profile (its credential or the process environment) and the account check that may
// replace it, the envelope with a fresh prompt id, and a profile's custom headers rendered with
// its API key. The envelope and header rules themselves are the translation library's.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/profiles/profile.h"
#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

namespace qb::server::bridge::code_assist {

using api_bridge::gemini_generate_content::google_code_assist::HeaderMap;

// A failed step, answered to the client with the bridge error body.
struct Failure {
  unsigned status = 502;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// The configured project: the profile's "google_cloud_project" credential, else
// GOOGLE_CLOUD_PROJECT, else GOOGLE_CLOUD_PROJECT_ID (a variable that is not valid UTF-8 counts as
// unset); the first present decides, trimmed, none when blank.
std::optional<std::string> resolve_project(const profiles::ProfileDef& profile);

// Sends the account check body (JSON) to "v1internal:loadCodeAssist" and gives the parsed answer,
// or the failure to answer with. The pipeline supplies it with its HTTP client and token.
using AccountCheck =
    std::function<boost::asio::awaitable<std::expected<json::Json, Failure>>(json::Json body)>;

// The project of one Code Assist request: the configured one, replaced by the account check's
// "cloudaicompanionProject" when that names one. The check's failure is the result.
boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> load_project(
    const profiles::ProfileDef& profile, const AccountCheck& check);

// The envelope around a Gemini request with a new random prompt id; a body that is no object
// fails with 422 "Gemini Code Assist request must be a JSON object", a random source that fails
// with 500.
std::expected<json::Json, Failure> wrap_request(json::Json body, std::string_view model,
                                                const std::optional<std::string>& project);

// The profile's custom headers, each "$apiKey" replaced by its "api_key" credential.
HeaderMap render_custom_headers(const HeaderMap& headers, const profiles::ProfileDef& profile);

}  // namespace qb::server::bridge::code_assist
