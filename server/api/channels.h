#pragma once

// The channel endpoints of the HTTP API, all acting on the channels monitor: the status list of
// the channel plugin instances, bringing the instances in line with the channels configured in
// settings.json and the installed plugins, and starting, stopping or restarting one instance.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor.h"
#include "server/api/api_error.h"
#include "server/api/responses.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::channels {

using ::qb::channels::monitor::ChannelMonitor;

// GET /api/channels.
boost::asio::awaitable<web_server::Response> list_channels(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/channels/sync.
boost::asio::awaitable<web_server::Response> sync_channels(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/channels/{kind}/start.
boost::asio::awaitable<web_server::Response> start_channel(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/channels/{kind}/stop.
boost::asio::awaitable<web_server::Response> stop_channel(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// POST /api/channels/{kind}/restart.
boost::asio::awaitable<web_server::Response> restart_channel(
    const web_server::WebServerState& state, web_server::Request& request);

// The body of GET /api/channels, always answered with status 200: the compact JSON array of the
// instances' wire records in the monitor's list order; "[]" when there is none or the monitor is
// gone (or none is given).
boost::asio::awaitable<std::string> channels_list_body(ChannelMonitor monitor);

// POST /api/channels/{kind}/start: the path segment is the channel instance id (no body is
// read). The plain text "Starting <segment>" for status 200; any failure is status 404 with the
// monitor's error text.
boost::asio::awaitable<std::expected<std::string, ApiError>> start_instance(ChannelMonitor monitor,
                                                                            std::string segment);

// What a sync asks of the monitor.
struct ChannelSyncOps {
  // The registered instance ids; empty when the monitor is gone or failing.
  std::function<boost::asio::awaitable<std::vector<std::string>>()> registered_ids;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)>
      unregister;
  // Registers (and starts) the installed plugin of that id; false when nothing was registered.
  std::function<boost::asio::awaitable<bool>(std::string id)> register_plugin;
};

// The sync proper: unregisters what is no longer configured or installed, re-registers what is
// configured and installed, registers what is new. Every list comes out sorted; an id whose
// unregistration or registration failed is listed in "failed" (a restart that failed half-way
// leaves the instance unregistered).
boost::asio::awaitable<ChannelsSyncResponse> sync_channel_instances(
    std::vector<std::string> configured, std::set<std::string> installed, ChannelSyncOps ops);

// POST /api/channels/sync: reloads the settings, reads the installed plugins and syncs the
// monitor with them. When the settings or the plugins cannot be read, no channel is touched and
// the answer is 500.
boost::asio::awaitable<std::expected<ChannelsSyncResponse, ApiError>> sync_monitor(
    ChannelMonitor monitor);

// POST /api/channels/{kind}/stop and .../restart: "Stopped <kind>" or "Restarting <kind>"; any
// failure is 404 with the monitor's text ("channel monitor stopped" once it is gone).
boost::asio::awaitable<std::expected<std::string, ApiError>> stop_instance(ChannelMonitor monitor,
                                                                           std::string kind);
boost::asio::awaitable<std::expected<std::string, ApiError>> restart_instance(
    ChannelMonitor monitor, std::string kind);

}  // namespace qb::server::api::channels
