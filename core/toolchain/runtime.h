#pragma once

// The managed runtimes: a Node.js (and, where the platform takes one, a Git) that the program
// keeps in its data directory, apart from what the machine has installed. This fixes where they
// live, how a version's folder is named, the manifest current.json that names the active
// installation of each runtime, and the lookups of the installed executables. Every call reads
// the disk again; nothing is cached.
//
//   <data dir>/runtime/node/versions/<version dir name>/   one folder per installed version
//   <data dir>/runtime/node/current.json                   the active one
//   <data dir>/runtime/git/...                             the same for Git
//   <data dir>/runtime/downloads/                          downloads kept by the install flows
//
// Linux layout of an installation folder X: the executables sit in X/bin (X/bin/node, as the
// Node.js tarballs have it), and X/bin is the folder put on a PATH. On this platform Git is the
// system's git and is never installed here, so the Git manifest is only read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/chain.h"

namespace qb::toolchain {

// The content of a runtime's current.json.
struct RuntimeManifest {
  // The version the installer recorded: the release index's version for Node.js.
  std::string version;
  // The installation folder (normally a version folder).
  std::filesystem::path install_dir;
  // When the manifest was written, in milliseconds since the Unix epoch.
  std::uint64_t installed_at_unix_ms = 0;

  bool operator==(const RuntimeManifest&) const = default;
};

std::filesystem::path runtime_dir();         // <data dir>/runtime
std::filesystem::path node_root();           // <data dir>/runtime/node
std::filesystem::path git_root();            // <data dir>/runtime/git
std::filesystem::path node_manifest_path();  // <data dir>/runtime/node/current.json
std::filesystem::path git_manifest_path();   // <data dir>/runtime/git/current.json

// The folder name of a version: every character that is not an ASCII letter or digit, ".", "-"
// or "_" becomes one "_" (a character outside ASCII counts as one). Nothing else changes, so
// "v22.12.0" stays as it is and "v1/2 x" becomes "v1_2_x". A name that would be "", "." or ".."
// becomes "_", "_" or "__", so that a version never names the versions folder or its parent.
std::string version_dir_name(std::string_view version);

// <root>/versions/<version dir name>.
std::filesystem::path node_version_dir(std::string_view version);
std::filesystem::path git_version_dir(std::string_view version);

// The executables of an installation folder: dir/bin/node and dir/bin/git.
std::filesystem::path node_exe_in(const std::filesystem::path& dir);
std::filesystem::path git_exe_in(const std::filesystem::path& dir);

// Reads a manifest: a JSON object with "version", "install_dir" and "installed_at_unix_ms"
// (other keys ignored, a key given twice refused), or an array of the three in that order.
// Fails with "reading <path>" over the operating system's error, or "parsing <path>" over the
// reader's.
std::expected<RuntimeManifest, errors::ChainError> read_runtime_manifest(
    const std::filesystem::path& path);

// The manifest's text: the three keys in the order above as pretty JSON (two-space indent, no
// line feed after the closing brace). Fails with "serializing runtime manifest" when
// `install_dir` is not valid UTF-8.
std::expected<std::string, errors::ChainError> runtime_manifest_text(
    const RuntimeManifest& manifest);

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point at);

// Writes the manifest of `version` installed at `install_dir`, stamped with the current time:
// creates the missing folders above `path` privately ("creating <folder>" on failure), then
// replaces the file atomically ("writing <path>"), so a failed write leaves the earlier manifest as
// it was.
std::expected<void, errors::ChainError> write_runtime_manifest(
    const std::filesystem::path& path, std::string_view version,
    const std::filesystem::path& install_dir);

// The managed node executable when the Node.js manifest reads and names a folder whose
// executable exists (links followed; a folder of that name counts); otherwise nothing.
std::optional<std::filesystem::path> installed_node();
// The same for git and the Git manifest.
std::optional<std::filesystem::path> installed_git();

// The folders to put on a child's PATH, under the same conditions: install_dir/bin.
std::optional<std::filesystem::path> node_path_dir();
std::optional<std::filesystem::path> git_path_dir();

}  // namespace qb::toolchain
