#pragma once

// The window's command that restarts the services.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/json/json.h"

namespace qb::desktop {

class DaemonController;

// restart_services: restarts the daemon through the controller and answers null, or the failed
// start's message; "daemon controller state is missing" without a controller.
boost::asio::awaitable<std::expected<json::Json, std::string>> restart_services(
    DaemonController* controller);

}  // namespace qb::desktop
