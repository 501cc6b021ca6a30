/*
 * Runs one web search with settings that are still being edited. The command body parses the
 * request and copies the saved search settings; the two are merged into a temporary settings
 * object, which configures a search tool started for this one query and stopped before the answer
 * is examined. The merged settings are never stored.
 */
#include "desktop/onboarding/search_settings.h"

#include <utility>

#include "core/text/unicode.h"

namespace qb::desktop::onboarding {

namespace asio = boost::asio;

config::SearchToolSettings test_search_settings(const config::SearchToolSettings& saved,
                                                const TestWebSearchRequest& request) {
  config::SearchToolSettings out;
  // Tests presence, not value: a given 0 replaces the saved number.
  out.max_results = request.max_results ? request.max_results : saved.max_results;
  out.search_context_size =
      request.search_context_size ? request.search_context_size : saved.search_context_size;
  out.stdio_path = saved.stdio_path;
  // Walks the request's sources, so a saved source that the request doesn't list is absent from
  // the test.
  for (const auto& [name, source] : request.sources) {
    const auto stored = saved.sources.find(name);
    const config::SearchSourceSettings* kept =
        stored == saved.sources.end() ? nullptr : &stored->second;
    config::SearchSourceSettings entry;
    entry.enabled = source.enabled;
    const std::string_view given =
        source.api_key ? text::trim_unicode_whitespace(*source.api_key) : std::string_view();
    if (!given.empty()) {
      entry.api_key = std::string(given);
    } else if (kept != nullptr) {
      // A blank or missing key means the saved one is used: "  " trims to nothing and keeps the
      // stored key. A source not saved before ends up without a key.
      entry.api_key = kept->api_key;
    }
    if (kept != nullptr) {
      entry.api_key_env = kept->api_key_env;
      entry.base_url = kept->base_url;
    }
    out.sources.emplace(name, std::move(entry));
  }
  return out;
}

asio::awaitable<std::expected<json::Json, std::string>> run_web_search_test(
    TestWebSearchRequest request, config::SearchToolSettings saved,
    search::SearchToolLimits limits) {
  const std::string query(text::trim_unicode_whitespace(request.query));
  // Checked before the tool starts, so a blank query costs no process.
  if (query.empty()) co_return std::unexpected(std::string("Search query is required."));
  auto settings = test_search_settings(saved, request);
  auto runtime = co_await search::start_search_tool(settings, limits);
  if (!runtime)
    co_return std::unexpected(std::string(
        "Search runtime is unavailable. Install the search plugin and enable at least one "
        "source."));
  search::WebSearchRequest search;
  search.query = query;
  search.max_results = settings.max_results;
  search.search_context_size = settings.search_context_size;
  // Taken from the merged settings, so the search asks the sources enabled in the dialog, not the
  // saved ones.
  search.providers = search::enabled_providers(settings);
  auto answer = co_await runtime->search(std::move(search));
  // Stops the tool before looking at the answer, so a search that returned an error also leaves no
  // process behind.
  co_await search::stop_search_tool(std::move(*runtime));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json::to_json(*answer);
}

asio::awaitable<std::expected<json::Json, std::string>> test_web_search(json::Json request) {
  auto read = json::from_json<TestWebSearchRequest>(request);
  if (!read)
    co_return std::unexpected("invalid args `request` for command `test_web_search`: " +
                              read.error().message());
  // A copy, so the test keeps its own settings while it is suspended.
  auto saved = config::load_settings()->search_tool;
  co_return co_await run_web_search_test(std::move(*read), std::move(saved));
}

}  // namespace qb::desktop::onboarding
