/*
 * Makes sure an npm-packaged agent is installed before it starts, then turns its command name into
 * the script to run. The coroutine works in a fixed order: look at the installed package, run an
 * install if that look says no, then resolve the command. The resolve step follows both paths, so
 * a fresh install is held to the same test as a package found in place.
 */
#include "core/agents/runtime/package_check.h"

#include <fmt/format.h>

#include "core/agents/install/install_cli.h"
#include "core/agents/install/package_spec.h"
#include "core/log/log.h"
#include "core/plugins/installed_package.h"
#include "core/plugins/registry.h"
#include "core/process/env/npm.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::agents::runtime {

boost::asio::awaitable<std::expected<std::string, install::InstallError>> ensure_agent_installed(
    std::string agent_id, std::string npm_package, std::optional<std::string> bin_name,
    std::optional<process::env::EnvMap> env) {
  const std::string bin = bin_name ? *bin_name : install::package_name(npm_package);
  // The installed package's files are read on the blocking pool.
  auto checking = rt::spawn_blocking(
      [npm_package, bin] { return plugins::is_plugin_package_installed(npm_package, bin); });
  if (!co_await std::move(checking)) {
    log::info("common::agent::runtime", "[{}-agent] auto-installing {} ...", agent_id, npm_package);
    auto installed = co_await install::install_agent_cli(npm_package, plugins::plugins_dir(), {},
                                                         nullptr, std::move(env));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
  }
  auto resolving = rt::spawn_blocking([bin] { return process::env::plugin_bin(bin); });
  auto entry = co_await std::move(resolving);
  // The lookup's own error stays in the chain as the cause beneath the added context.
  if (!entry)
    co_return std::unexpected(install::InstallError(entry.error())
                                  .with_context(fmt::format("Resolving ACP agent '{}' (npm: {})",
                                                            agent_id, npm_package)));
  co_return text::path_display(*entry);
}

}  // namespace qb::agents::runtime
