/*
 * Runs the web search tool as a child process and passes searches to it over its standard streams.
 * Starting finds the executable, spawns it and sends the settings in an "initialize" request; a
 * runtime is handed out only once that is answered. Copies of the runtime share one state, whose
 * mutex lets a single search at a time use the pipes, the read buffer and the id counter. Stopping
 * first marks the state as not running, then waits for that mutex and ends the child.
 */
#include "core/search/search_tool.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/plugins/registry.h"
#include "core/process/env/env.h"
#include "core/process/kill.h"
#include "core/rt/mutex.h"
#include "core/rt/time.h"
#include "core/search/line_rpc.h"
#include "core/text/unicode.h"

namespace qb::search {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "common::search";
constexpr std::string_view kToolId = "qb-search-tool";
constexpr std::string_view kNotRunning = "search provider runtime is not running";
constexpr std::string_view kDropped = "search provider dropped the response";
constexpr std::string_view kTimedOut = "search provider request timed out";

// What one conversation with the child needs. The buffer has to live as long as the pipes, as it
// may hold output read past the last answer.
struct Session {
  process::Child child;
  process::Pipe in;
  process::Pipe out;
  std::string buffer;
  // Ids rise and are not reused within a session, so a late answer to a search that timed out
  // cannot be taken for a newer one. The handshake uses 1 and the first search 2.
  std::uint64_t next_id = 1;
};

// The comparison respects case: "main.mjs" is a script, "main.JS" is not.
bool is_script(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

// Any kind of entry will do: the start reports what cannot be run.
bool usable(const std::filesystem::path& path) {
  // With an error code passed in, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Every failure of the stream (an end, a read error, a broken line) means the answer is lost.
const line_rpc::ExchangeTexts& search_texts() {
  // The fields are filled by position, in the order ExchangeTexts declares them. The last two set
  // a warning and its target, so a line that is not JSON is logged and skipped while the search
  // goes on waiting. The object is static because the exchange holds a reference to it while
  // suspended.
  static const line_rpc::ExchangeTexts texts{std::string(kDropped),
                                             std::string(kDropped),
                                             std::string(kDropped),
                                             std::string(kDropped),
                                             std::string(kDropped),
                                             "search provider returned an error",
                                             "failed to decode search provider response",
                                             kTarget};
  return texts;
}

// The tool's answer to one search, taken in turn with the other searches of the runtime.
asio::awaitable<std::expected<json::Json, std::string>> exchange_search(
    std::shared_ptr<SearchToolRuntime::State> state, json::Json params);

}  // namespace

// Held through a shared pointer by the runtime and by searches under way, so it outlives whichever
// lets go first.
struct SearchToolRuntime::State {
  explicit State(Session s, SearchToolLimits l, std::uint32_t id)
      : session(std::move(s)), limits(l), pid(id) {}
  rt::Mutex<Session> session;
  SearchToolLimits limits;
  std::uint32_t pid;
  // Kept outside the mutex so that stopping can clear it while a search still holds the lock.
  std::atomic<bool> running{true};
};

namespace {

asio::awaitable<std::expected<json::Json, std::string>> exchange_search(
    std::shared_ptr<SearchToolRuntime::State> state, json::Json params) {
  auto session = co_await state->session.lock();
  // Checked again after the wait for the lock, because the runtime may have been stopped while
  // this search was queued.
  if (!state->running.load()) co_return std::unexpected(std::string(kNotRunning));
  const std::uint64_t id = session->next_id++;
  std::string line = line_rpc::request_line(id, "search", params);
  // The lock is held until the exchange ends; releasing it earlier would let another search read
  // this one's answer from the pipe.
  co_return co_await line_rpc::exchange(session->in, session->out, session->buffer, id,
                                        std::move(line), search_texts());
}

// Ends the child: closes its input, waits the grace time, then kills its tree. True once ended.
asio::awaitable<bool> end_child(Session& session, std::chrono::steady_clock::duration grace) {
  // The closed input tells the child that no more requests will come, so it can leave by itself;
  // an error from closing changes nothing here. As the grace time is waited once before and once
  // after the kill, a grace of 2 s can mean about 4 s in all.
  boost::system::error_code ignored;
  session.in.close(ignored);
  auto ended = co_await session.child.wait_for(grace);
  if (ended && *ended) co_return true;
  if (auto pid = session.child.id()) process::kill::kill_tree_now(*pid);
  ended = co_await session.child.wait_for(grace);
  co_return ended&&* ended;
}

}  // namespace

// The four names listed here come first, in this order, and the others follow in the order of the
// settings. With "brave", "exa" and a source "foo" enabled, the result is exa, brave, foo.
std::vector<std::string> enabled_providers(const config::SearchToolSettings& settings) {
  static constexpr std::array<std::string_view, 4> kFirst = {"exa", "tavily", "grok", "brave"};
  std::vector<std::string> out;
  for (const auto name : kFirst) {
    const auto it = settings.sources.find(std::string(name));
    if (it != settings.sources.end() && it->second.enabled) out.emplace_back(name);
  }
  for (const auto& [name, source] : settings.sources) {
    // Without this test, the sources added by the first loop would appear twice.
    const bool first = std::find(kFirst.begin(), kFirst.end(), name) != kFirst.end();
    if (source.enabled && !first) out.push_back(name);
  }
  return out;
}

namespace {

// Where the search tool is, in the order tried: the configured path, the path in the
// environment, the installed plugin and, in Debug builds, the tool's checkout beside this one.
std::optional<std::filesystem::path> search_tool_path(const config::SearchToolSettings& settings) {
  // A configured path that does not exist is no final failure: it is logged, and the search goes
  // on with the next place.
  if (settings.stdio_path) {
    if (usable(*settings.stdio_path)) return *settings.stdio_path;
    log::write(log::Level::Warn, kTarget,
               "configured qb-search-tool executable does not exist; falling back to discovery",
               {{"path", text::path_display(*settings.stdio_path)}});
  }
  // An empty variable counts as unset, and a path that does not exist is passed over without a
  // warning.
  if (const char* value = std::getenv("QB_SEARCH_TOOL_STDIO"); value != nullptr && *value != 0) {
    if (usable(value)) return std::filesystem::path(value);
  }
  if (auto plugin = plugins::find_plugin(kToolId)) {
    // A plugin with the right id but another kind is not started; the search falls through to the
    // places below.
    if (plugin->manifest.kind != "search") {
      log::write(log::Level::Warn, kTarget, "search tool plugin has unexpected kind",
                 {{"plugin_id", std::string(kToolId)}, {"kind", plugin->manifest.kind}});
    } else {
      const std::string entry =
          plugin->manifest.entry.empty() ? "dist/main.js" : plugin->manifest.entry;
      const auto script = plugin->dir / entry;
      if (usable(script)) return script;
      log::write(log::Level::Warn, kTarget, "installed qb-search-tool plugin entry does not exist",
                 {{"path", text::path_display(script)}});
    }
  }
#ifdef QB_SEARCH_TOOL_DEV_DIR
  const auto dev =
      std::filesystem::path(QB_SEARCH_TOOL_DEV_DIR) / "../../../qb-search-tool/dist/main.js";
  if (usable(dev)) return dev;
#endif
  return std::nullopt;
}

}  // namespace

// A script is handed to node as its first argument, anything else is run directly:
// "/opt/t/main.mjs" becomes node with "/opt/t/main.mjs" and "stdio", while "/opt/t/tool" is
// started itself with "stdio".
SearchToolLaunch search_tool_command(const std::filesystem::path& path) {
  const std::string text = text::path_display(path);
  if (is_script(path)) return SearchToolLaunch{"node", {text, "stdio"}};
  return SearchToolLaunch{text, {"stdio"}};
}

std::optional<SearchToolLaunch> find_search_tool(const config::SearchToolSettings& settings) {
  auto path = search_tool_path(settings);
  if (!path) return std::nullopt;
  return search_tool_command(*path);
}

// Disabled sources are included with their flag, and unset values are written as null instead of
// being left out, so the shape of the result does not depend on what is set. It reaches the child
// as the parameters of "initialize".
json::Json search_tool_config(const config::SearchToolSettings& settings) {
  json::Json sources = json::Json::object();
  for (const auto& [name, source] : settings.sources) {
    json::Json entry = json::Json::object();
    entry["enabled"] = source.enabled;
    entry["apiKey"] = optional_text(source.api_key);
    entry["apiKeyEnv"] = optional_text(source.api_key_env);
    entry["baseUrl"] = optional_text(source.base_url);
    sources[name] = std::move(entry);
  }
  json::Json config = json::Json::object();
  config["maxResults"] =
      settings.max_results ? json::Json(*settings.max_results) : json::Json(nullptr);
  config["searchContextSize"] = optional_text(settings.search_context_size);
  config["sources"] = std::move(sources);
  return config;
}

std::uint32_t SearchToolRuntime::process_id() const {
  return state_->pid;
}

asio::awaitable<std::expected<WebSearchResponse, std::string>> SearchToolRuntime::search(
    WebSearchRequest request) const {
  // This copy keeps the state alive over the waits below, even if the runtime object goes away
  // meanwhile.
  auto state = state_;
  if (!state->running.load()) co_return std::unexpected(std::string(kNotRunning));
  auto exchanged = exchange_search(state, json::to_json(request));
  // The limit also covers the wait for the lock, which is taken inside the exchange. With a limit
  // of 10 s and an earlier search that holds the lock for 6 s, 4 s are left for this one.
  auto bounded = co_await rt::with_timeout(state->limits.request, std::move(exchanged));
  if (!bounded) co_return std::unexpected(std::string(kTimedOut));
  // There are two layers: the outer value is missing on a timeout, the inner one holds the
  // exchange's own error.
  if (!*bounded) co_return std::unexpected(std::move(bounded->error()));
  // The exchange turns an absent "result" into null, so this covers both a missing and an explicit
  // null result.
  if ((**bounded).is_null())
    co_return std::unexpected(std::string("search provider response missing result"));
  auto response = json::from_json<WebSearchResponse>(**bounded);
  if (!response)
    co_return std::unexpected("search provider answered with an unreadable response: " +
                              response.error().message());
  co_return std::move(*response);
}

asio::awaitable<std::optional<SearchToolRuntime>> start_search_tool(
    config::SearchToolSettings settings, SearchToolLimits limits) {
  // With no source enabled, the tool is not even looked for. This is logged as information,
  // whereas the failures further down are warnings.
  if (enabled_providers(settings).empty()) {
    log::write(log::Level::Info, kTarget,
               "host web search fallback unavailable; no search sources enabled");
    co_return std::nullopt;
  }
  auto launch = find_search_tool(settings);
  if (!launch) {
    log::write(log::Level::Warn, kTarget,
               "qb-search-tool executable not found; host web search requests will fail");
    co_return std::nullopt;
  }
  process::Command command;
  command.program = launch->program;
  command.args = launch->args;
  for (auto& [name, value] : process::env::child_path()) command.env.emplace_back(name, value);
  command.env.emplace_back("QB_SEARCH_TOOL_STDIO", "1");
  // Input and output carry the protocol and the error stream goes to the log. The unchecked use of
  // both pipes further down relies on them being piped here.
  command.in = command.out = command.err = process::Stdio::Piped;
  command.marker_kind = "search_provider";
  auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(ex, command);
  const std::string not_ready =
      "qb-search-tool did not become ready; host web search requests will fail";
  if (!child) {
    log::write(log::Level::Warn, kTarget, not_ready, {{"error", child.error().message()}});
    co_return std::nullopt;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  // The error stream has to be read all the time, or a child that prints a lot would block once
  // the pipe is full. The logger runs detached and finishes when the stream ends.
  if (auto err = child->take_stderr()) {
    auto logger = line_rpc::log_lines(std::move(*err), kTarget, "[qb-search-tool] ");
    asio::co_spawn(ex, std::move(logger), asio::detached);
  }
  // The id and the pipes are taken while `child` still owns them; the next line moves it into the
  // session.
  const std::uint32_t pid = child->id().value_or(0);
  Session session{std::move(*child), std::move(*in), std::move(*out), {}, 1};

  // No warning for skipped lines is set here, unlike for searches, so a line that is not JSON
  // before the answer makes the start fail.
  const line_rpc::ExchangeTexts texts{"serializing initialize",      "writing initialize",
                                      "reading initialize response", "exited before ready",
                                      "parsing initialize response", "initialize failed"};
  const std::uint64_t id = session.next_id++;
  auto handshake = line_rpc::exchange(
      session.in, session.out, session.buffer, id,
      line_rpc::request_line(id, "initialize", search_tool_config(settings)), texts);
  auto ready = co_await rt::with_timeout(limits.ready, std::move(handshake));
  // Both a timeout and a failed handshake end the child here, as nobody would hold a runtime to
  // stop it later.
  if (!ready || !*ready) {
    (void)co_await end_child(session, limits.stop_grace);
    log::write(log::Level::Warn, kTarget, not_ready);
    co_return std::nullopt;
  }
  log::write(log::Level::Info, kTarget, "qb-search-tool runtime ready",
             {{"process_id", std::to_string(pid)}});
  // The session moves with its buffer and id counter, so output already read and the numbering
  // carry over to the first search.
  co_return SearchToolRuntime(
      std::make_shared<SearchToolRuntime::State>(std::move(session), limits, pid));
}

asio::awaitable<void> stop_search_tool(SearchToolRuntime runtime) {
  auto state = runtime.state();
  // Cleared before waiting for the lock, so that searches still queued give up when their turn
  // comes instead of being sent.
  state->running.store(false);
  // Waits for a search under way, so stopping can take up to the rest of its time limit plus the
  // two grace times of end_child.
  auto session = co_await state->session.lock();
  if (!co_await end_child(*session, state->limits.stop_grace))
    log::write(log::Level::Warn, kTarget, "failed to stop qb-search-tool runtime",
               {{"error", "the process did not end"}});
}

}  // namespace qb::search
