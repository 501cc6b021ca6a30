#pragma once

// The tray's launches. Each runs the launcher program (QUILLBAY_QB_LAUNCH_BIN, else qb_launch
// beside this program or in the development tree), which opens the agent in a terminal window:
// with a stored model profile (`--profile <id> --agent <agent>`), or directly through a private
// launch profile file that names only the agent and that the launch removes after use.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qb::desktop::launch {

inline constexpr std::string_view kLauncherOverride = "QUILLBAY_QB_LAUNCH_BIN";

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
