#pragma once

// Installing the managed Node.js: the newest LTS build of the release index, its archive checked
// against the release's SHASUMS256.txt, unpacked into a staging folder beside its version folder
// of the data directory (toolchain::node_version_dir), swapped in and recorded in current.json.
// The version folder is replaced only by a complete, verified unpacking: a failure or a cancel at
// any step leaves the installation that was there, and its manifest, as they were.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/archive/download.h"
#include "core/errors/chain.h"
#include "core/runtimes/releases.h"
#include "core/toolchain/runtime.h"

namespace qb::runtimes {

inline constexpr std::string_view kInstallCancelled = "install cancelled";

// What an installation tells its caller, and the caller's cancel.
struct InstallSteps {
  // The steps as texts: "Downloading Node.js <version>", then "Verifying Node.js archive" and
  // "Extracting Node.js <version>" once the archive is downloaded and its digest matched.
  std::function<void(std::string)> report{};
  // Looked at once the release is known and once the archive is verified (a transfer under way
  // is not interrupted); when raised the installation fails with kInstallCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// Resolves, downloads, verifies, unpacks and records the build of `platform` from `source`.
// A managed Node.js that is ready and reports the chosen version already is kept as it is (no
// download). `options` apply to every download (the archive's digest is pinned here); its
// progress reports the archive's download. Errors: those of resolve_node_lts_archive,
// fetch_node_checksum and archive::download_and_extract ("archive <file name> has no bin/node"
// for an archive without the executable), kInstallCancelled, and those of
// toolchain::write_runtime_manifest.
boost::asio::awaitable<std::expected<toolchain::RuntimeManifest, errors::ChainError>>
install_managed_node(NodeDistSource source, archive::DownloadOptions options,
                     const NodePlatform& platform, InstallSteps steps);

// The same without step reports or cancel. (No defaulted class-type parameters on the coroutine
// itself: g++ 12 destroys such a default argument twice.)
inline boost::asio::awaitable<std::expected<toolchain::RuntimeManifest, errors::ChainError>>
install_managed_node(NodeDistSource source = NodeDistSource::defaults(),
                     archive::DownloadOptions options = {},
                     const NodePlatform& platform = NodePlatform::current()) {
  return install_managed_node(std::move(source), std::move(options), platform, InstallSteps{});
}

}  // namespace qb::runtimes
