#pragma once

// The tray's launches: the launch procedures of the window's launch commands (desktop/profiles)
// run on a blocking worker. Each prepares the launch, writes a private launch profile file that
// the launch removes after use and runs the launcher program with it, which opens the agent in a
// terminal window.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qb::desktop::launch {

// The default agent with its profile when that profile exists and the agent can use it,
// otherwise the default agent directly.
boost::asio::awaitable<std::expected<void, std::string>> tray_launch_default();
boost::asio::awaitable<std::expected<void, std::string>> tray_launch_direct(std::string agent_id);
// "profile '<id>' not found"; "profile '<id>' cannot launch '<agent>'".
boost::asio::awaitable<std::expected<void, std::string>> tray_launch_profile(std::string profile_id,
                                                                             std::string agent_id);

// The error of a failed launcher run: its report's first line without the "qb-launch: " prefix,
// else the exit status.
std::string launcher_error(std::string_view stderr_text, int exit_code);

}  // namespace qb::desktop::launch
