#pragma once

// Installing the managed Node.js: the newest LTS build of the release index, its archive checked
// against the release's SHASUMS256.txt, unpacked into its version folder of the data directory
// (toolchain::node_version_dir) and recorded in current.json. The version folder is replaced
// only by a complete, verified unpacking: a failure at any step leaves the installation that
// was there, and its manifest, as they were.
//
// Callers ask runtimes::managed_node_status first and install only when it is not ready.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/archive/download.h"
#include "core/errors/chain.h"
#include "core/runtimes/releases.h"
#include "core/toolchain/runtime.h"

namespace qb::runtimes {

// Resolves, downloads, verifies, unpacks and records the build of `platform` from `source`.
// `options` apply to every download (the archive's digest is pinned here); its progress reports
// the archive's download. Errors: those of resolve_node_lts_archive, fetch_node_checksum and
// archive::download_and_extract ("archive <file name> has no bin/node" for an archive without
// the executable), and those of toolchain::write_runtime_manifest.
boost::asio::awaitable<std::expected<toolchain::RuntimeManifest, errors::ChainError>>
install_managed_node(NodeDistSource source = NodeDistSource::defaults(),
                     archive::DownloadOptions options = {},
                     const NodePlatform& platform = NodePlatform::current());

}  // namespace qb::runtimes
