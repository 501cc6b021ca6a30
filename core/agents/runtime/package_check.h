#pragma once

// The check before an npm-packaged ACP agent starts: its pinned package must be installed in the
// plugins folder (the managed npm prefix); a missing package or another version is installed
// first. The result is the JavaScript file the package's command runs, which the agent runtime
// starts with node.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "core/agents/install/error.h"
#include "core/process/env/env.h"

namespace qb::agents::runtime {

// The absolute path of the package's entry script. `bin_name` defaults to the last segment of
// the package name. Install errors come back unchanged; a command that does not resolve fails
// under "Resolving ACP agent '<id>' (npm: <spec>)". `env` is the environment npm runs in
// (default: the child environment).
boost::asio::awaitable<std::expected<std::string, install::InstallError>> ensure_agent_installed(
    std::string agent_id, std::string npm_package, std::optional<std::string> bin_name,
    std::optional<process::env::EnvMap> env = std::nullopt);

}  // namespace qb::agents::runtime
