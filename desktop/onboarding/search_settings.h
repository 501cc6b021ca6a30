#pragma once

// The web search test of the settings dialog: one search with the search settings the user is
// still editing, run by a search tool process of its own that is stopped again afterwards.
// Nothing is written to settings.json.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/search/search_tool.h"

namespace qb::desktop::onboarding {

struct TestSearchSource {
  bool enabled = false;
  std::optional<std::string> api_key;
};

struct TestWebSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;
  std::optional<std::string> search_context_size;
  std::map<std::string, TestSearchSource> sources;
};

// The saved search settings overlaid with the request: only the request's sources (enabled from
// the request; its api key when not blank after trimming, else the saved key of the source of
// exactly that name), the request's maxResults and searchContextSize where given; stdio_path,
// the key variable names and base URLs as saved.
config::SearchToolSettings test_search_settings(const config::SearchToolSettings& saved,
                                                const TestWebSearchRequest& request);

// The whole test with the given saved settings: the response as JSON, or the failure text.
boost::asio::awaitable<std::expected<json::Json, std::string>> run_web_search_test(
    TestWebSearchRequest request, config::SearchToolSettings saved,
    search::SearchToolLimits limits = {});

// The UI command's body: reads `request` (the argument error names the argument and the
// command) and runs the test with the cached settings.
boost::asio::awaitable<std::expected<json::Json, std::string>> test_web_search(json::Json request);

}  // namespace qb::desktop::onboarding

template <>
struct qb::json::Describe<qb::desktop::onboarding::TestSearchSource> {
  using T = qb::desktop::onboarding::TestSearchSource;
  static constexpr std::string_view name = "TestSearchSource";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      optional_field("apiKey", &T::api_key),
  };
};

template <>
struct qb::json::Describe<qb::desktop::onboarding::TestWebSearchRequest> {
  using T = qb::desktop::onboarding::TestWebSearchRequest;
  static constexpr std::string_view name = "TestWebSearchRequest";
  static constexpr auto fields = std::tuple{
      field("query", &T::query),
      optional_field("maxResults", &T::max_results),
      optional_field("searchContextSize", &T::search_context_size),
      field("sources", &T::sources),
  };
};
