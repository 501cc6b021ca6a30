#pragma once

// The web search tool: a separate program (the "qb-search-tool" plugin, or the program named by
// search_tool.stdio_path) that answers searches as JSON-RPC 2.0 over its standard streams, one
// message per line. It gets its configuration in the "initialize" request, whose answer means
// ready, and then answers "search" requests (params: a WebSearchRequest; result: a
// WebSearchResponse). Each start has a process of its own, which its starter stops again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/json/record.h"

namespace qb::desktop::onboarding {

struct WebSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<std::string> search_context_size;
  std::vector<std::string> providers;
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  std::optional<double> score;
  std::optional<std::string> published_date;
  std::string source;
};

struct WebSearchResponse {
  std::string provider;
  std::string query;
  std::vector<WebSearchResult> results;
  std::vector<std::string> citations;
};

// The enabled sources: "exa", "tavily", "grok", "brave" first in this order, then every other
// enabled source in ascending name order.
std::vector<std::string> enabled_providers(const config::SearchToolSettings& settings);

// The program and arguments that run the tool: stdio_path when it names a file (a script ending
// in .js, .mjs or .cjs runs under node), else the installed plugin "qb-search-tool" of kind
// "search" (its entry, "dist/main.js" by default, under node). None when neither is there.
struct SearchToolLaunch {
  std::string program;
  std::vector<std::string> args;
};
std::optional<SearchToolLaunch> find_search_tool(const config::SearchToolSettings& settings);

// The configuration sent with "initialize": maxResults, searchContextSize and the sources with
// enabled, apiKey, apiKeyEnv and baseUrl (absent values as null). Carries the api keys: it goes
// to the tool only, never to a log.
json::Json search_tool_config(const config::SearchToolSettings& settings);

struct SearchToolLimits {
  std::chrono::steady_clock::duration ready = std::chrono::seconds(5);
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(2);
};

// A running tool. Searches may overlap; they are answered one after the other.
class SearchToolRuntime {
 public:
  struct State;
  explicit SearchToolRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // One search, bounded by the request limit counted from the call. Fails with "search provider
  // runtime is not running" once stopped, "search provider dropped the response" when the tool
  // ends (or breaks the protocol) without answering, "search provider request timed out" at the
  // limit, or the text of the tool's error answer.
  boost::asio::awaitable<std::expected<WebSearchResponse, std::string>> search(
      WebSearchRequest request) const;

  std::uint32_t process_id() const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Starts the tool with `settings` and waits for it to be ready. None (each logged) when no
// source is enabled, when the tool is not found, or when it is not ready within the limit (the
// process is then stopped). Never fails otherwise.
boost::asio::awaitable<std::optional<SearchToolRuntime>> start_search_tool(
    config::SearchToolSettings settings, SearchToolLimits limits = {});

// Ends the tool: its input is closed, and when it has not exited within the grace time its
// process tree is killed. A failure is only logged.
boost::asio::awaitable<void> stop_search_tool(SearchToolRuntime runtime);

}  // namespace qb::desktop::onboarding

template <>
struct qb::json::Describe<qb::desktop::onboarding::WebSearchRequest> {
  using T = qb::desktop::onboarding::WebSearchRequest;
  static constexpr std::string_view name = "WebSearchRequest";
  static constexpr auto fields = std::tuple{
      field("query", &T::query),
      optional_field("maxResults", &T::max_results, Absent::Null),
      field("includeDomains", &T::include_domains),
      field("excludeDomains", &T::exclude_domains),
      optional_field("searchContextSize", &T::search_context_size, Absent::Null),
      field("providers", &T::providers),
  };
};

template <>
struct qb::json::Describe<qb::desktop::onboarding::WebSearchResult> {
  using T = qb::desktop::onboarding::WebSearchResult;
  static constexpr std::string_view name = "WebSearchResult";
  static constexpr auto fields = std::tuple{
      field("title", &T::title),
      field("url", &T::url),
      default_field("snippet", &T::snippet),
      default_field("content", &T::content),
      optional_field("score", &T::score),
      optional_field("publishedDate", &T::published_date),
      default_field("source", &T::source),
  };
};

template <>
struct qb::json::Describe<qb::desktop::onboarding::WebSearchResponse> {
  using T = qb::desktop::onboarding::WebSearchResponse;
  static constexpr std::string_view name = "WebSearchResponse";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("query", &T::query),
      default_field("results", &T::results),
      default_field("citations", &T::citations),
  };
};
