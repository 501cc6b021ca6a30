#pragma once

// The channel endpoints of the HTTP API: the status list of the channel plugin instances
// (GET /api/channels) and the start of one instance (POST /api/channels/{kind}/start).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/channels/monitor/monitor.h"
#include "server/api/profile_lookup.h"

namespace qb::server::api {

// The body of GET /api/channels, always answered with status 200: the compact JSON array of the
// instances' wire records in the monitor's list order; "[]" when there is none or the monitor is
// gone (or none is given).
boost::asio::awaitable<std::string> channels_list_body(channels::monitor::ChannelMonitor monitor);

// POST /api/channels/{kind}/start: the path segment is the channel instance id (no body is
// read). The plain text "Starting <segment>" for status 200; any failure is status 404 with the
// monitor's error text.
boost::asio::awaitable<std::expected<std::string, ApiError>> start_channel(
    channels::monitor::ChannelMonitor monitor, std::string segment);

}  // namespace qb::server::api
