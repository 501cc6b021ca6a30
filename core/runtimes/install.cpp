#include "core/runtimes/install.h"

#include "core/rt/blocking.h"

namespace qb::runtimes {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using errors::ChainError;

asio::awaitable<std::expected<toolchain::RuntimeManifest, ChainError>> install_managed_node(
    NodeDistSource source, archive::DownloadOptions options, const NodePlatform& platform) {
  auto progress = std::move(options.progress);
  auto build = co_await resolve_node_lts_archive(std::move(source), options, platform);
  if (!build) co_return std::unexpected(std::move(build.error()));
  auto digest = co_await fetch_node_checksum(*build, options);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  options.sha256 = std::move(*digest);
  options.progress = std::move(progress);
  const stdfs::path dir = toolchain::node_version_dir(build->version);
  archive::Unpack unpack{.unwrap_top_folder = true, .required = toolchain::node_exe_in({})};
  auto unpacked = co_await archive::download_and_extract(build->url, dir, build->kind,
                                                         std::move(options), std::move(unpack));
  if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));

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
