#pragma once

// The managed Node.js and Git runtimes in the data directory: where their manifests live and
// which folder of the recorded installation goes on a PATH.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qb::toolchain {

// The content of a runtime's current.json.
struct RuntimeManifest {
  std::string version;
  std::string install_dir;
  std::uint64_t installed_at_unix_ms = 0;
};

std::filesystem::path runtime_dir();         // <data dir>/runtime
std::filesystem::path node_manifest_path();  // <data dir>/runtime/node/current.json
std::filesystem::path git_manifest_path();   // <data dir>/runtime/git/current.json

// The manifest at `path`, or nothing when it is missing, unreadable or not a valid manifest
// (an object with "version", "install_dir" and "installed_at_unix_ms", or an array of the three).
std::optional<RuntimeManifest> read_manifest(const std::filesystem::path& path);

// The command folder of the managed Git: install_dir/bin when install_dir/bin/git exists.
std::optional<std::filesystem::path> git_manifest();

// The command folder of the managed Node.js: install_dir/bin when install_dir/bin/node exists.
std::optional<std::filesystem::path> node_manifest();

}  // namespace qb::toolchain
