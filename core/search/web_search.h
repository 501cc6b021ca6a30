#pragma once

// The records of one web search and of the search tool's JSON-RPC lines. A search request is
// only written (to the tool); a response and its results are read from the tool and written
// again when handed on; the tool's answer envelope and its error are only read. Keys are
// camelCase; readers skip keys they do not know and refuse a key given twice, a missing required
// key or a value of the wrong type, naming the problem.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.h"

namespace qb::search {

struct WebSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;  // per enabled source
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<std::string> search_context_size;  // "low", "medium" or "high"
  std::vector<std::string> providers;              // source keys, passed on as they are
  bool operator==(const WebSearchRequest&) const = default;
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  std::optional<double> score;  // written as null when not finite
  std::optional<std::string> published_date;
  std::string source;
  bool operator==(const WebSearchResult&) const = default;
};

struct WebSearchResponse {
  std::string provider;
  std::string query;
  std::vector<WebSearchResult> results;
  std::vector<std::string> citations;
  bool operator==(const WebSearchResponse&) const = default;
};

// One request line: {"jsonrpc": "2.0", "id", "method", "params"}.
struct SearchToolRpcRequest {
  std::string jsonrpc = "2.0";
  std::string id;
  std::string method;
  WebSearchRequest params;
};

struct SearchToolRpcError {
  std::string message;
};

// One answer line; a null member counts as absent.
struct SearchToolRpcResponse {
  std::optional<std::string> id;
  std::optional<WebSearchResponse> result;
  std::optional<SearchToolRpcError> error;
};

}  // namespace qb::search

template <>
struct qb::json::Describe<qb::search::WebSearchRequest> {
  using T = qb::search::WebSearchRequest;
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
struct qb::json::Describe<qb::search::WebSearchResult> {
  using T = qb::search::WebSearchResult;
  static constexpr std::string_view name = "WebSearchResult";
  static constexpr auto fields = std::tuple{
      field("title", &T::title),          field("url", &T::url),
      field("snippet", &T::snippet),      field("content", &T::content),
      optional_field("score", &T::score), optional_field("publishedDate", &T::published_date),
      field("source", &T::source),
  };
};

template <>
struct qb::json::Describe<qb::search::WebSearchResponse> {
  using T = qb::search::WebSearchResponse;
  static constexpr std::string_view name = "WebSearchResponse";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("query", &T::query),
      field("results", &T::results),
      field("citations", &T::citations),
  };
};

template <>
struct qb::json::Describe<qb::search::SearchToolRpcRequest> {
  using T = qb::search::SearchToolRpcRequest;
  static constexpr std::string_view name = "SearchToolRpcRequest";
  static constexpr auto fields = std::tuple{
      field("jsonrpc", &T::jsonrpc),
      field("id", &T::id),
      field("method", &T::method),
      field("params", &T::params),
  };
};

template <>
struct qb::json::Describe<qb::search::SearchToolRpcError> {
  using T = qb::search::SearchToolRpcError;
  static constexpr std::string_view name = "SearchToolRpcError";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <>
struct qb::json::Describe<qb::search::SearchToolRpcResponse> {
  using T = qb::search::SearchToolRpcResponse;
  static constexpr std::string_view name = "SearchToolRpcResponse";
  static constexpr auto fields = std::tuple{
      optional_field("id", &T::id),
      optional_field("result", &T::result),
      optional_field("error", &T::error),
  };
};
