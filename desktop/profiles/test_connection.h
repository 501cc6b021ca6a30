#pragma once

// The connection test of an unsaved profile draft: one tiny real model request per enabled API
// kind, in kind order, each with the draft's API key; the first failure ends the test as
// "<kind>: <message>". Nothing is stored. The API key travels only in its header.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile.h"

namespace qb::desktop::profiles {

inline constexpr std::string_view kProbePrompt = "hello. Reply with only: world";

// The URL of a probe: "<base>[/v1]/responses", ".../chat/completions", ".../messages" by the
// catalog endpoint's append_v1_path, and for gemini "<base>[/v1beta]/models/<model>:
// generateContent". Other kinds: "unsupported API kind '<kind>'".
std::expected<std::string, std::string> probe_url(std::string_view kind, std::string_view base,
                                                  const ::qb::profiles::EndpointDef& endpoint,
                                                  std::string_view model);

// The probe's JSON body for the kind, or "unsupported API kind '<kind>'".
std::expected<json::Json, std::string> probe_body(std::string_view kind, std::string_view model);

// The model of a probe: the config's model, else its first enabled model entry, else the catalog
// endpoint's first model ("Model is required." when none), as the catalog names it.
std::expected<std::string, std::string> resolve_model(const ::qb::profiles::ProfileDef& profile,
                                                      const ::qb::profiles::EndpointDef& endpoint,
                                                      std::string_view kind);

// The client of one test: 45 s per request, redirects never followed, the settings proxy when
// the profile asks for it and the settings enable it.
std::expected<http::Client, std::string> build_test_client(
    const ::qb::profiles::ProfileDef& profile);

// The whole test of the command's "draft" argument: {"testedEndpoints": [{"apiType", "url"}]}.
boost::asio::awaitable<std::expected<json::Json, std::string>> test_profile_connection(
    json::Json args);

}  // namespace qb::desktop::profiles
