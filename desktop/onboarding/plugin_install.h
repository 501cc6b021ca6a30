#pragma once

// The window's catalog plugin commands over the catalog plugin install.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/json/json.h"
#include "desktop/plugin_install/plugin_install.h"

namespace qb::desktop::onboarding {

// check_plugin_status {pluginId}: the install state word, worked out on the blocking-work pool.
boost::asio::awaitable<std::expected<json::Json, std::string>> check_plugin_status(
    std::string plugin_id);

// install_plugin {pluginId}: the catalog entry's install.
boost::asio::awaitable<std::expected<json::Json, std::string>> install_plugin_command(
    json::Json request);

}  // namespace qb::desktop::onboarding
