/*
 * Answers the HTTP requests that list, sync, start, stop and restart channels. Each handler takes
 * the monitor from the server state, awaits a helper that knows nothing of HTTP requests, and
 * turns its text, JSON or ApiError into a response. Sync first reads the configured ids and
 * installed plugins, then compares them with what the monitor has registered and reports what
 * became of each channel. The monitor may be null, and the helpers handle that themselves: listing
 * gives an empty array, while start, stop and restart give a 404.
 */
#include "server/api/channels.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/plugins/registry.h"
#include "server/api/answers.h"

namespace qb::server::api::channels {

namespace asio = boost::asio;
using ::qb::channels::monitor::kMonitorStoppedText;
using ::qb::channels::monitor::register_channel_plugin;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

namespace {

// Returns the monitor by value, so a helper holds its own copy across its awaits. The result is
// null when the state has no channels, and callers pass it on unchecked because the helpers test
// it.
ChannelMonitor monitor_of(const WebServerState& state) {
  return state.channels ? state.channels->monitor : nullptr;
}

Response text_answer(std::expected<std::string, ApiError> answer) {
  if (!answer) return failure_answer(answer.error());
  return web_server::text_response(200, std::move(*answer));
}

// The configured channel ids (sorted) and the installed channel plugins, from a fresh read.
struct ChannelSources {
  std::vector<std::string> configured;
  plugins::PluginRegistry installed;
};

// Takes no arguments and returns everything by value, so sync_monitor can hand it to run_bounded
// as it stands. Only the keys of the channels object are used, not their values.
ChannelSources read_sources() {
  ChannelSources out;
  const auto settings = config::reload_settings();
  if (settings && settings->channels.is_object())
    for (const auto& [id, value] : settings->channels.items()) out.configured.push_back(id);
  std::ranges::sort(out.configured);
  out.installed = plugins::list_plugins();
  return out;
}

// Sorts the lists in place through pointers, since a braced list of the vectors themselves would
// sort copies. The report then does not depend on the order in which the monitor lists its
// channels.
void sort_report(ChannelsSyncResponse& report) {
  for (auto* list : {&report.registered, &report.restarted, &report.started, &report.stopped,
                     &report.missing, &report.failed})
    std::ranges::sort(*list);
}

// Turns a monitor's refusal into a 404 that carries the monitor's own message, and otherwise
// answers with the given text.
std::expected<std::string, ApiError> reply_text(std::expected<void, std::string> reply,
                                                std::string text) {
  if (!reply) return std::unexpected(ApiError{404, std::move(reply.error())});
  return text;
}

}  // namespace

asio::awaitable<Response> list_channels(const WebServerState& state, Request& request) {
  (void)request;
  auto listing = channels_list_body(monitor_of(state));
  co_return web_server::json_response(200, co_await std::move(listing));
}

asio::awaitable<Response> sync_channels(const WebServerState& state, Request& request) {
  (void)request;
  auto monitor = monitor_of(state);
  auto sync = sync_monitor(std::move(monitor));
  const auto report = co_await std::move(sync);
  // The error path is taken only when the settings and plugins could not be read. Channels that
  // failed one by one are listed inside the report.
  if (!report) co_return failure_answer(report.error());
  co_return json_answer(*report);
}

asio::awaitable<Response> start_channel(const WebServerState& state, Request& request) {
  // The path parameter is copied into a string that the helper's coroutine then owns, so it stays
  // valid while the helper is suspended. Stop and restart do the same.
  auto step = start_instance(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<Response> stop_channel(const WebServerState& state, Request& request) {
  auto step = stop_instance(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<Response> restart_channel(const WebServerState& state, Request& request) {
  auto step = restart_instance(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<std::string> channels_list_body(ChannelMonitor monitor) {
  json::Json list = json::Json::array();
  if (monitor) {
    auto listing = monitor->snapshot();
    auto records = co_await std::move(listing);
    for (auto& record : records) list.push_back(std::move(record));
  }
  co_return json::to_compact(list);
}

// The segment is passed to the monitor without a move because it is needed again for the answer
// once the await is over.
asio::awaitable<std::expected<std::string, ApiError>> start_instance(ChannelMonitor monitor,
                                                                     std::string segment) {
  if (!monitor) co_return std::unexpected(ApiError{404, std::string(kMonitorStoppedText)});
  auto starting = monitor->start(segment);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(ApiError{404, std::move(started.error())});
  co_return "Starting " + segment;
}

// Brings the registered channels in line with the configured ones, and restarts those that are
// already running. For example, with a and b registered, b, c and d configured, and b and c
// installed, a is stopped, b restarted, c registered and d reported missing. A failure is recorded
// for its channel and the loop moves on to the next.
asio::awaitable<ChannelsSyncResponse> sync_channel_instances(std::vector<std::string> configured,
                                                             std::set<std::string> installed,
                                                             ChannelSyncOps ops) {
  ChannelsSyncResponse report;
  // The binary search below needs sorted ids, and the caller's order is not relied on.
  std::ranges::sort(configured);
  // Read once, before any change. The first loop removes only ids that are not configured, so this
  // list still holds for the ids that the second loop asks about.
  const std::vector<std::string> registered = co_await ops.registered_ids();
  const auto is_registered = [&](const std::string& id) {
    return std::ranges::find(registered, id) != registered.end();
  };
  // Captures by reference and takes the id by reference, which holds because both callers await it
  // at once, while the report, the operations and the id are still alive.
  const auto unregister = [&](const std::string& id) -> asio::awaitable<bool> {
    const auto done = co_await ops.unregister(id);
    if (done) {
      report.stopped.push_back(id);
    } else {
      log::warn("server::api", "channel sync could not stop {}: {}", id, done.error());
      report.failed.push_back(id);
    }
    co_return done.has_value();
  };

  for (const auto& id : registered)
    if (!std::ranges::binary_search(configured, id)) co_await unregister(id);

  for (const auto& id : configured) {
    // A configured channel without its plugin cannot be run, so a registered one is taken down as
    // well. Such an id appears twice in the report: as missing, and as stopped or failed.
    if (!installed.contains(id)) {
      if (is_registered(id)) co_await unregister(id);
      report.missing.push_back(id);
      continue;
    }
    if (is_registered(id)) {
      // Calls the operation directly, because the helper above would also list the id as stopped.
      // If this step fails, registering is skipped. If only the registering fails, the channel is
      // left unregistered and listed as failed.
      const auto done = co_await ops.unregister(id);
      if (!done) {
        log::warn("server::api", "channel sync could not restart {}: {}", id, done.error());
        report.failed.push_back(id);
        continue;
      }
      if (co_await ops.register_plugin(id))
        report.restarted.push_back(id);
      else
        report.failed.push_back(id);
      continue;
    }
    if (co_await ops.register_plugin(id))
      report.registered.push_back(id);
    else
      report.failed.push_back(id);
  }
  sort_report(report);
  co_return report;
}

asio::awaitable<std::expected<ChannelsSyncResponse, ApiError>> sync_monitor(
    ChannelMonitor monitor) {
  auto read = co_await run_bounded(read_sources);
  if (!read) {
    // Syncing against nothing would stop every running channel.
    log::warn("server::api", "channel sync: reading settings and plugins failed");
    co_return std::unexpected(
        ApiError{500, "reading the settings and installed plugins failed; no channel was changed"});
  }
  ChannelSources sources = std::move(*read);
  // Shared so that the register operation can keep the registry without copying it, however often
  // the operation itself is copied.
  auto installed = std::make_shared<plugins::PluginRegistry>(std::move(sources.installed));
  std::set<std::string> installed_ids;
  for (const auto& [id, entry] : *installed) installed_ids.insert(id);

  // The captures live in these function objects and not in the coroutines they start, so the
  // objects must outlast each call. sync_channel_instances ensures this by owning them as a
  // parameter and awaiting each call. With a null monitor nothing counts as registered and every
  // registration returns false, so configured channels that are installed end up as failed.
  ChannelSyncOps ops{
      .registered_ids = [monitor]() -> asio::awaitable<std::vector<std::string>> {
        if (!monitor) co_return std::vector<std::string>{};
        co_return co_await monitor->list_instances();
      },
      .unregister = [monitor](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
        if (!monitor) co_return std::unexpected(std::string(kMonitorStoppedText));
        co_return co_await monitor->unregister(std::move(id));
      },
      .register_plugin = [monitor, installed](std::string id) -> asio::awaitable<bool> {
        const auto it = installed->find(id);
        if (!monitor || it == installed->end()) co_return false;
        co_return co_await register_channel_plugin(monitor, id, it->second);
      },
  };
  co_return co_await sync_channel_instances(std::move(sources.configured), std::move(installed_ids),
                                            std::move(ops));
}

// Passes the kind on without a move, since the answer still needs it after the await. A refusal by
// the monitor and a null monitor both give a 404, with different texts.
asio::awaitable<std::expected<std::string, ApiError>> stop_instance(ChannelMonitor monitor,
                                                                    std::string kind) {
  if (!monitor) co_return std::unexpected(ApiError{404, std::string(kMonitorStoppedText)});
  auto reply = co_await monitor->stop(kind);
  co_return reply_text(std::move(reply), "Stopped " + kind);
}

// Follows the same path as stop_instance, with the monitor doing the restart as one operation,
// unlike the sync, which unregisters and registers again.
asio::awaitable<std::expected<std::string, ApiError>> restart_instance(ChannelMonitor monitor,
                                                                       std::string kind) {
  if (!monitor) co_return std::unexpected(ApiError{404, std::string(kMonitorStoppedText)});
  auto reply = co_await monitor->restart(kind);
  co_return reply_text(std::move(reply), "Restarting " + kind);
}

}  // namespace qb::server::api::channels
