/*
 * Installs an npm package into a managed prefix in a fixed order: Node.js when the settings ask
 * for the portable one, then the folder with its package.json, then npm under the prefix's lock.
 * The Node.js part is a chain of coroutines in which each decides whether the next is needed and
 * hands errors up unchanged. Settings, manifest and lock are handled on the blocking pool, so a
 * slow disk or a held lock does not stop the runtime thread. The finished npm run is turned into a
 * result or an error by one plain function.
 */
#include "core/agents/install/install_cli.h"

#include <fmt/format.h>

#include "core/agents/install/package_spec.h"
#include "core/config/settings.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/process/env/child_run.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/toolchain/runtime.h"

namespace qb::agents::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Bounds the version probe, which precedes every install while the portable toolchain is switched
// on.
constexpr std::chrono::seconds kNodeVersionLimit{8};

// Whether the managed Node.js is installed and answers "--version" with a version line.
asio::awaitable<bool> managed_node_ready() {
  // The runtime's manifest and the child's environment (the settings) are read on the blocking
  // pool.
  auto preparing = rt::spawn_blocking([]() -> std::optional<process::env::ChildSpec> {
    const auto node = toolchain::installed_node();
    if (!node) return std::nullopt;
    return process::env::ChildSpec{
        node->string(), {"--version"}, process::env::child_path(), std::nullopt};
  });
  auto spec = co_await std::move(preparing);
  if (!spec) co_return false;
  auto out = co_await process::env::run_child(std::move(*spec), kNodeVersionLimit);
  // A Node.js that cannot be started or exits with an error counts as not ready, which leads to a
  // new installation and not to a failure of the caller.
  if (!out || out->exit_code != 0) co_return false;
  // Without a newline find gives npos and the whole output is taken. "v22.12.0\n" counts as an
  // answer; empty output or a blank first line does not.
  const auto first = std::string_view(out->out).substr(0, out->out.find('\n'));
  co_return !text::trim_unicode_whitespace(first).empty();
}

// Makes the prefix and its package.json when missing, and gives the npm arguments for installing
// `spec` (the registry comes from the settings file). Blocks on files.
std::expected<std::vector<std::string>, InstallError> prepare_prefix(const fs::path& prefix,
                                                                     const std::string& spec) {
  // The prefix is the data folder's plugin folder: made private like every folder there.
  if (auto made = qb::fs::create_private_dirs(prefix); !made)
    return std::unexpected(
        platform::io_error(made.error())
            .with_context(fmt::format("creating {}", text::path_display(prefix))));

  const auto manifest = prefix / "package.json";
  std::error_code stat_ec;
  // The overload with an error code does not throw. It follows links, so a dangling link counts as
  // missing, and a manifest that cannot be examined is treated the same way: the write below then
  // succeeds or supplies the error.
  const auto status = fs::status(manifest, stat_ec);
  if (stat_ec || status.type() == fs::file_type::not_found) {
    // npm looks for its local root upwards from the working directory, so without a package.json
    // here it could install into a parent folder. The prefix lock is not held yet: two first
    // installs may both get here, but they write the same text.
    auto written = qb::fs::write_atomic(manifest, std::string(kManagedPackageJson));
    if (!written)
      return std::unexpected(
          platform::io_error(written.error().cause).with_context("writing package.json"));
  }
  return npm_args_with_registry({"install", spec});
}

}  // namespace

std::expected<NpmInstallOutput, InstallError> npm_install_outcome(
    std::expected<NpmRunOutput, InstallError> run, std::string_view command) {
  if (!run)
    return std::unexpected(std::move(run.error()).with_context(fmt::format("running {}", command)));
  // Decoded before the exit code is looked at, because the failure message needs standard error
  // too. With exit code 1 and "  no such package \n" the message ends in "failed: no such
  // package"; with empty standard error it ends right after "failed: ".
  NpmInstallOutput out{text::to_utf8_lossy(run->stdout_bytes),
                       text::to_utf8_lossy(run->stderr_bytes)};
  if (run->exit_code != 0)
    return std::unexpected(InstallError(
        fmt::format("{} failed: {}", command, text::trim_unicode_whitespace(out.stderr_text))));
  return out;
}

asio::awaitable<std::expected<void, InstallError>> install_portable_node(ProgressFn progress,
                                                                         CancelFlag cancel,
                                                                         NodeSetup node) {
  runtimes::InstallSteps steps{.report = nullptr, .cancel = cancel};
  // The report stays null when there is no `progress`; a wrapper made regardless would call an
  // empty function at the first step. The lambda keeps its own copy, so it does not depend on this
  // coroutine's parameter.
  if (progress) steps.report = [progress](std::string line) { progress(line); };
  auto install =
      runtimes::install_managed_node(std::move(node.source), std::move(node.download),
                                     runtimes::NodePlatform::current(), std::move(steps));
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  log::info("common::agent::install", "[agent] managed Node.js {} installed in {}",
            installed->version, text::path_display(installed->install_dir));
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<void, InstallError>> ensure_portable_node(ProgressFn progress,
                                                                        CancelFlag cancel,
                                                                        NodeSetup node) {
  const bool ready = co_await managed_node_ready();
  if (ready) co_return std::expected<void, InstallError>{};
  if (progress) progress("Installing Quillbay portable Node.js");
  co_return co_await install_portable_node(std::move(progress), cancel, std::move(node));
}

asio::awaitable<std::expected<void, InstallError>> ensure_node_toolchain(ProgressFn progress,
                                                                         CancelFlag cancel,
                                                                         NodeSetup node) {
  // Only the flag leaves the pool thread, so the settings object is not used on the runtime
  // thread.
  auto reading = rt::spawn_blocking([] { return config::load_settings()->portable_toolchain; });
  if (!co_await std::move(reading)) co_return std::expected<void, InstallError>{};
  co_return co_await ensure_portable_node(std::move(progress), cancel, std::move(node));
}

asio::awaitable<std::expected<NpmInstallOutput, InstallError>> install_agent_cli(
    std::string spec, fs::path prefix, ProgressFn progress, CancelFlag cancel,
    std::optional<process::env::EnvMap> env, NodeSetup node_setup) {
  // Comes before anything touches the prefix, so a failed Node.js installation leaves no new
  // prefix folder behind.
  auto node = co_await ensure_node_toolchain(progress, cancel, std::move(node_setup));
  if (!node) co_return std::unexpected(std::move(node.error()));

  // Captures copies, since `prefix` and `spec` are used again for the lock, the npm run and the
  // messages.
  auto preparing = rt::spawn_blocking([prefix, spec] { return prepare_prefix(prefix, spec); });
  auto args = co_await std::move(preparing);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // The lock file lies inside the prefix, so the folder must have been created by now.
  const auto lock_file = prefix / kPrefixLockName;
  auto take_lock = [lock_file] { return platform::lock_exclusive(lock_file); };
  // Another install in this prefix can hold the lock for a whole npm run, so the wait belongs on
  // the pool.
  auto lock = co_await rt::spawn_blocking(std::move(take_lock));
  // Two contexts give the chain "running npm install <spec>: locking <prefix>: <cause>", with the
  // same outermost message as a failed npm run.
  if (!lock)
    co_return std::unexpected(
        platform::io_error(lock.error())
            .with_context(fmt::format("locking {}", text::path_display(prefix)))
            .with_context(fmt::format("running npm install {}", spec)));

  auto run = co_await run_npm_install(std::move(*args), prefix, std::move(progress), cancel,
                                      std::move(env));
  // Released before the result is examined, so success and failure both free the prefix, and
  // decoding and logging do not keep the next install waiting.
  lock->release();
  auto out = npm_install_outcome(std::move(run), fmt::format("npm install {}", spec));
  if (!out) co_return std::unexpected(std::move(out.error()));

  log::info("common::agent::install", "[agent] installed {} in {}", spec,
            text::path_display(prefix));
  co_return std::move(*out);
}

}  // namespace qb::agents::install
