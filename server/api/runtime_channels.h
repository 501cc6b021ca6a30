#pragma once

// The channel endpoints that act on the channels monitor: bringing its instances in line with
// the channels configured in settings.json and the installed plugins, and stopping or
// restarting one instance.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor.h"
#include "server/api/profile_lookup.h"
#include "server/api/responses.h"

namespace qb::server::api::runtime {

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
boost::asio::awaitable<std::expected<ChannelsSyncResponse, ApiError>> sync_channels(
    channels::monitor::ChannelMonitor monitor);

// POST /api/channels/{kind}/stop and .../restart: "Stopped <kind>" or "Restarting <kind>"; any
// failure is 404 with the monitor's text ("channel monitor stopped" once it is gone).
boost::asio::awaitable<std::expected<std::string, ApiError>> stop_channel(
    channels::monitor::ChannelMonitor monitor, std::string kind);
boost::asio::awaitable<std::expected<std::string, ApiError>> restart_channel(
    channels::monitor::ChannelMonitor monitor, std::string kind);

}  // namespace qb::server::api::runtime
