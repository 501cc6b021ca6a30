#include "core/toolchain/runtime.h"

#include <system_error>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/json/parse.h"

namespace qb::toolchain {
namespace {

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Reads the three fields; false when one has the wrong type.
bool read_fields(const json::Json& version, const json::Json& install_dir,
                 const json::Json& installed_at, RuntimeManifest& out) {
  if (!version.is_string() || !install_dir.is_string() || !installed_at.is_number_unsigned()) {
    return false;
  }
  out.version = version.get<std::string>();
  out.install_dir = install_dir.get<std::string>();
  out.installed_at_unix_ms = installed_at.get<std::uint64_t>();
  return true;
}

std::optional<std::filesystem::path> command_dir(const std::filesystem::path& manifest,
                                                 const char* executable) {
  auto read = read_manifest(manifest);
  if (!read) return std::nullopt;
  std::filesystem::path bin = std::filesystem::path(read->install_dir) / "bin";
  if (!entry_exists(bin / executable)) return std::nullopt;
  return bin;
}

}  // namespace

std::filesystem::path runtime_dir() {
  return config::data_dir() / "runtime";
}

std::filesystem::path node_manifest_path() {
  return runtime_dir() / "node" / "current.json";
}

std::filesystem::path git_manifest_path() {
  return runtime_dir() / "git" / "current.json";
}

std::optional<RuntimeManifest> read_manifest(const std::filesystem::path& path) {
  const auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  try {
    const auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    const json::Json& doc = *parsed;
    RuntimeManifest manifest;
    bool ok = false;
    if (doc.is_object()) {
      ok = read_fields(doc.at("version"), doc.at("install_dir"), doc.at("installed_at_unix_ms"),
                       manifest);
    } else if (doc.is_array() && doc.size() == 3) {
      ok = read_fields(doc[0], doc[1], doc[2], manifest);
    }
    if (!ok) return std::nullopt;
    return manifest;
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> git_manifest() {
  return command_dir(git_manifest_path(), "git");
}

std::optional<std::filesystem::path> node_manifest() {
  return command_dir(node_manifest_path(), "node");
}

}  // namespace qb::toolchain
