/*
 * Installs a managed Node.js as one coroutine that returns at the first failing step, handing on
 * that step's error. It resolves the build, returns early when the same version is already in
 * place, and otherwise fetches the digest, pins it on the archive download and unpacks. The
 * manifest is written only after the unpacking succeeded. Manifest file access goes through
 * spawn_blocking, off the coroutine's executor.
 */
#include "core/runtimes/install.h"

#include <system_error>

#include "core/rt/blocking.h"
#include "core/runtimes/status.h"

namespace qb::runtimes {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using errors::ChainError;

namespace {

// A null pointer means that the caller offers no cancel, so it counts as not raised.
bool raised(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load();
}

std::unexpected<ChainError> cancelled() {
  return std::unexpected(
      ChainError(std::string(kInstallCancelled), std::make_error_code(std::errc::interrupted)));
}

}  // namespace

asio::awaitable<std::expected<toolchain::RuntimeManifest, ChainError>> install_managed_node(
    NodeDistSource source, archive::DownloadOptions options, const NodePlatform& platform,
    InstallSteps steps) {
  auto report = [&steps](std::string text) {
    if (steps.report) steps.report(std::move(text));
  };
  // Kept aside while options is copied into the index and checksum downloads, then put back for
  // the archive, so progress describes the archive's transfer.
  auto progress = std::move(options.progress);
  auto build = co_await resolve_node_lts_archive(std::move(source), options, platform);
  if (!build) co_return std::unexpected(std::move(build.error()));
  if (raised(steps.cancel)) co_return cancelled();

  const ManagedToolStatus status = co_await managed_node_status();
  // The versions are compared as text, in the form the index publishes, such as "v22.12.0".
  if (status.ready && status.version == build->version) {
    auto current = co_await rt::spawn_blocking(
        [] { return toolchain::read_runtime_manifest(toolchain::node_manifest_path()); });
    // An unreadable manifest is not an error here: control falls through to a full installation,
    // which writes a new one.
    if (current) co_return current;
  }

  auto digest = co_await fetch_node_checksum(*build, options);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  report("Downloading Node.js " + build->version);
  options.sha256 = std::move(*digest);
  options.progress = std::move(progress);
  const stdfs::path dir = toolchain::node_version_dir(build->version);
  archive::Unpack unpack{.unwrap_top_folder = true, .required = toolchain::node_exe_in({})};
  // The download fails on a digest that does not match, so the archive is verified once it is
  // here.
  unpack.before_unpack = [&report, &steps,
                          version = build->version]() -> std::expected<void, ChainError> {
    report("Verifying Node.js archive");
    if (raised(steps.cancel)) return cancelled();
    report("Extracting Node.js " + version);
    return {};
  };
  auto unpacked = co_await archive::download_and_extract(build->url, dir, build->kind,
                                                         std::move(options), std::move(unpack));
  if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));

  // Build and folder are captured by value since the closure is moved to another thread. Reading
  // the manifest back returns what is on disk, just as the early return above does.
  auto record = [build = *build, dir]() -> std::expected<toolchain::RuntimeManifest, ChainError> {
    auto written =
        toolchain::write_runtime_manifest(toolchain::node_manifest_path(), build.version, dir);
    if (!written) return std::unexpected(std::move(written.error()));
    return toolchain::read_runtime_manifest(toolchain::node_manifest_path());
  };
  auto recorded = co_await rt::spawn_blocking(std::move(record));
  co_return recorded;
}

}  // namespace qb::runtimes
