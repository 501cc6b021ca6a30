#pragma once

// Installing an npm package (an agent CLI, an agent's ACP adapter, another npm-distributed tool)
// into a managed npm prefix: a folder of ours in which npm installs locally, apart from the
// user's global npm installation.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/agents/install/error.h"
#include "core/agents/install/npm_run.h"
#include "core/process/env/env.h"
#include "core/runtimes/install.h"

namespace qb::agents::install {

// The package.json a managed prefix gets when it has none.
inline constexpr std::string_view kManagedPackageJson =
    "{\n  \"name\": \"quillbay-managed\",\n  \"private\": true\n}";

// The lock file that serialises npm runs in one prefix (across threads and processes).
inline constexpr std::string_view kPrefixLockName = ".quillbay-npm.lock";

struct NpmInstallOutput {
  std::string stdout_text;  // npm's standard output, invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;  // the same for standard error
};

// The outcome of an npm install run shown as `command` ("npm install <spec>", "npm install -g
// <spec>"): the run's error under "running <command>"; for an exit code other than 0,
// "<command> failed: <trimmed standard error>"; else both outputs decoded (invalid UTF-8 replaced
// by U+FFFD).
std::expected<NpmInstallOutput, InstallError> npm_install_outcome(
    std::expected<NpmRunOutput, InstallError> run, std::string_view command);

// Where the managed Node.js comes from: the release index and distribution, and how downloads
// reach them.
struct NodeSetup {
  runtimes::NodeDistSource source = runtimes::NodeDistSource::defaults();
  archive::DownloadOptions download{};
};

// Makes sure Node.js is usable (ensure_node_toolchain with `node`), creates `prefix` and its
// package.json (only when missing), then runs "npm install <spec>" (with the configured registry)
// in `prefix` while holding the prefix's lock. npm's lines go to `progress` as "<stream>: <line>".
// The npm command is resolved in `env` when given, else in the child environment. A non-zero exit
// fails with "npm install <spec> failed: <trimmed standard error>".
boost::asio::awaitable<std::expected<NpmInstallOutput, InstallError>> install_agent_cli(
    std::string spec, std::filesystem::path prefix, ProgressFn progress, CancelFlag cancel,
    std::optional<process::env::EnvMap> env, NodeSetup node);

// The same with the public Node.js release index. (No defaulted class-type parameters on the
// coroutine itself: g++ 12 destroys such a default argument twice.)
inline boost::asio::awaitable<std::expected<NpmInstallOutput, InstallError>> install_agent_cli(
    std::string spec, std::filesystem::path prefix, ProgressFn progress, CancelFlag cancel,
    std::optional<process::env::EnvMap> env = std::nullopt) {
  return install_agent_cli(std::move(spec), std::move(prefix), std::move(progress), cancel,
                           std::move(env), NodeSetup{});
}

// Nothing to do unless the settings ask for the portable toolchain; then ensure_portable_node.
boost::asio::awaitable<std::expected<void, InstallError>> ensure_node_toolchain(ProgressFn progress,
                                                                                CancelFlag cancel,
                                                                                NodeSetup node);

// Succeeds at once when the managed Node.js is installed and reports a version. Otherwise reports
// "Installing Quillbay portable Node.js" and installs it (install_portable_node).
boost::asio::awaitable<std::expected<void, InstallError>> ensure_portable_node(ProgressFn progress,
                                                                               CancelFlag cancel,
                                                                               NodeSetup node);

// Installs the newest LTS build as the managed Node.js (runtimes::install_managed_node), its
// steps reported to `progress`; a managed Node.js at that version already is kept. Fails with the
// installation's error ("install cancelled" when `cancel` was raised).
boost::asio::awaitable<std::expected<void, InstallError>> install_portable_node(ProgressFn progress,
                                                                                CancelFlag cancel,
                                                                                NodeSetup node);

}  // namespace qb::agents::install
