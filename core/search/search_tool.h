#pragma once

// The web search tool: a separate program (found as `find_search_tool` says, run with the argument
// "stdio") that answers searches as JSON-RPC 2.0 over its standard streams, one
// message per line. It gets its configuration in the "initialize" request, whose answer means
// ready, and then answers "search" requests (params: a WebSearchRequest; result: a
// WebSearchResponse). Each start has a process of its own, which its starter stops again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/search/web_search.h"

namespace qb::search {

// The enabled sources: "exa", "tavily", "grok", "brave" first in this order, then every other
// enabled source in ascending name order.
std::vector<std::string> enabled_providers(const config::SearchToolSettings& settings);

// The program and arguments that run the tool, found in this order: stdio_path, the path in
// QB_SEARCH_TOOL_STDIO, the entry of the installed plugin "qb-search-tool" of kind "search"
// ("dist/main.js" by default) and, in Debug builds only, the tool's development checkout. The
// first path that exists wins; the configured path, a plugin of another kind and a missing plugin
// entry are logged when passed over. None when nothing is found.
struct SearchToolLaunch {
  std::string program;
  std::vector<std::string> args;
};
std::optional<SearchToolLaunch> find_search_tool(const config::SearchToolSettings& settings);

// The command for a found path: a script ending in exactly ".js", ".mjs" or ".cjs" runs as
// `node <path> stdio`, anything else as `<path> stdio`.
SearchToolLaunch search_tool_command(const std::filesystem::path& path);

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
  // limit, "search provider response missing result" for an answer without one, or the text of
  // the tool's error answer.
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

}  // namespace qb::search
