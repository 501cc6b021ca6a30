#pragma once

// The bodies of the window's profile, launcher and executable commands. Each takes the command's
// checked JSON arguments and answers a JSON value or the failure's outermost message. The
// blocking bodies run on a blocking worker (the command table runs them there); the asynchronous
// ones run on the runtime. A body that stores a launch configuration change calls `changed`
// (which announces "launch-config-changed") after the change is stored, and only then.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "desktop/commands/command.h"

namespace qb::desktop::profiles {

using Answer = std::expected<json::Json, std::string>;
using Changed = std::function<void()>;

// The window's commands of this area: the ones below, the embedded provider catalog
// (profiles_catalog) and the connection test of a draft (profiles_test_connection). A change is
// announced as "launch-config-changed".
std::vector<commands::Command> window_commands();

// --- Model profiles (blocking) ---
Answer profiles_list(const json::Json& args);
Answer profiles_get(const json::Json& args);
Answer profiles_create(const json::Json& args, const Changed& changed);
Answer profiles_upsert(const json::Json& args, const Changed& changed);
Answer profiles_delete(const json::Json& args, const Changed& changed);
Answer profiles_reorder(const json::Json& args, const Changed& changed);
Answer profiles_google_oauth_status(const json::Json& args);
boost::asio::awaitable<Answer> profiles_google_oauth_login(json::Json args);

// --- Launcher preferences (blocking) ---
Answer launcher_set_selected_agent(const json::Json& args, const Changed& changed);
Answer launcher_set_default(const json::Json& args, const Changed& changed);
Answer launcher_set_agent_profile(const json::Json& args, const Changed& changed);
Answer launcher_set_agent_launch_args(const json::Json& args, const Changed& changed);
Answer launcher_set_workspace(const json::Json& args, const Changed& changed);
Answer launcher_remove_workspace(const json::Json& args, const Changed& changed);
Answer launcher_reorder_workspaces(const json::Json& args, const Changed& changed);
Answer launcher_set_terminal(const json::Json& args);
Answer launcher_set_compatibility_bridge(const json::Json& args, const Changed& changed);
Answer launcher_set_local_agent_api_enabled(const json::Json& args, const Changed& changed);
Answer launcher_set_local_agent_api_agent(const json::Json& args, const Changed& changed);
Answer launcher_set_profile_connection(const json::Json& args, const Changed& changed);

// --- Launcher views (blocking) ---
Answer launcher_get_preferences(const json::Json& args);
Answer launcher_list_workspaces(const json::Json& args);
Answer launcher_list_sessions(const json::Json& args);

// --- Launches (blocking; they wait for the launcher program) ---
Answer profiles_launch(const json::Json& args);
Answer profiles_launch_resume(const json::Json& args);
Answer profiles_launch_direct(const json::Json& args);
Answer profiles_launch_direct_resume(const json::Json& args);
Answer profiles_launch_default(const json::Json& args);

// --- Agent executables (asynchronous; file work on blocking workers) ---
boost::asio::awaitable<Answer> launcher_agent_executable_resolution(json::Json args);
boost::asio::awaitable<Answer> launcher_set_agent_executable_path(json::Json args, Changed changed);
// The update runs the catalog's command for this platform in `sh -c` (no input, at most 10
// minutes). A command that pipes into a shell runs only with "confirm": true; without it the
// answer is {"confirmationRequired": true, "command": <text>} and nothing runs.
boost::asio::awaitable<Answer> launcher_update_agent(json::Json args);
boost::asio::awaitable<Answer> launcher_agent_executable_latest(json::Json args);

}  // namespace qb::desktop::profiles
