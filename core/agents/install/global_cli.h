#pragma once

// Installing an agent CLI with npm's global mode, into the user's own npm installation, and
// putting npm's global command folder on the user's PATH so that any terminal finds the CLI.
// Unlike install_agent_cli it never provides the portable Node.js: it uses the node and npm that
// the child environment's search path finds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/agents/install/error.h"
#include "core/agents/install/install_cli.h"
#include "core/agents/install/npm_run.h"
#include "core/process/env/env.h"

namespace qb::agents::install {

// "npm prefix -g" still running after this long is killed.
inline constexpr std::chrono::seconds kNpmPrefixLimit{120};

struct GlobalCliOptions {
  // npm's environment; the child environment when unset.
  std::optional<process::env::EnvMap> env;
  // Adds a folder to the user's PATH (blocking; run on the blocking pool);
  // process::env::add_to_user_path when unset.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> add_to_user_path;
};

// Creates the data directory, runs "npm install -g <spec>" there (the spec with "@latest" when it
// names no version, then the configured registry), finds npm's global folder with
// npm_global_prefix and adds it to the user's PATH, reporting "Added <folder> to user PATH" (also
// when it was there already). Logs "[agent] installing global npm CLI: <spec>" before npm runs and
// "[agent] installed global npm CLI <spec>" at the end. Errors: "creating <data dir>"; "running npm
// install -g <spec>" over the npm run's error ("install cancelled" when the flag was raised);
// "npm install -g <spec> failed: <trimmed standard error>"; npm_global_prefix's errors unchanged;
// "adding <folder> to user PATH" over the PATH update's error.
boost::asio::awaitable<std::expected<NpmInstallOutput, InstallError>> install_global_cli(
    std::string spec, ProgressFn progress, CancelFlag cancel, GlobalCliOptions options = {});

// npm's global folder: the first non-blank line of "npm prefix -g" run in `cwd`, trimmed. Errors:
// resolving the npm command (unchanged); "running npm prefix -g" over a failure to start it or
// the time limit; "npm prefix -g failed: <trimmed standard error>"; "npm prefix -g returned no
// output".
boost::asio::awaitable<std::expected<std::filesystem::path, InstallError>> npm_global_prefix(
    std::filesystem::path cwd, std::optional<process::env::EnvMap> env = std::nullopt,
    std::chrono::milliseconds limit = kNpmPrefixLimit);

}  // namespace qb::agents::install
