/*
 * Records which Node.js and Git installation is active, in a small JSON manifest for each, and
 * finds their executables again. Writing creates the folders, renders the record and replaces the
 * file; a lookup goes from the manifest to the installation folder to the executable and gives
 * nothing as soon as one step fails. Both runtimes share recorded_install and differ only in the
 * manifest path and executable function passed to it. The managed locations all derive from
 * runtime_dir.
 */
#include "core/toolchain/runtime.h"

#include <algorithm>
#include <system_error>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/json/record.h"
#include "core/json/record_extras.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::json {
// Ties the JSON keys to the members for both reading and writing. The order is part of the format,
// as it decides the order of the written keys and the meaning of a manifest given as an array.
// Renaming a key would make manifests already on disk unreadable.
template <>
struct Describe<toolchain::RuntimeManifest> {
  static constexpr std::string_view name = "RuntimeManifest";
  static constexpr auto fields = std::tuple{
      field("version", &toolchain::RuntimeManifest::version),
      field("install_dir", &toolchain::RuntimeManifest::install_dir),
      field("installed_at_unix_ms", &toolchain::RuntimeManifest::installed_at_unix_ms),
  };
};
}  // namespace qb::json

namespace qb::toolchain {
namespace {

namespace stdfs = std::filesystem;

// Compares ASCII ranges directly, so the result does not depend on the locale as isalnum would.
bool keeps_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The recorded installation folder when the manifest reads and its executable exists.
std::optional<stdfs::path> recorded_install(const stdfs::path& manifest,
                                            stdfs::path (*exe_in)(const stdfs::path&)) {
  // A missing manifest and a damaged one look the same to the caller: the reason is dropped and
  // the runtime counts as not installed.
  auto read = read_runtime_manifest(manifest);
  if (!read) return std::nullopt;
  std::error_code ec;
  // With an error code, exists returns false instead of throwing when the path cannot be examined.
  if (!stdfs::exists(exe_in(read->install_dir), ec)) return std::nullopt;
  return std::move(read->install_dir);
}

}  // namespace

stdfs::path runtime_dir() {
  return config::data_dir() / "runtime";
}

stdfs::path node_root() {
  return runtime_dir() / "node";
}

stdfs::path git_root() {
  return runtime_dir() / "git";
}

stdfs::path node_manifest_path() {
  return node_root() / "current.json";
}

stdfs::path git_manifest_path() {
  return git_root() / "current.json";
}

// The mapping cannot be reversed: "v1/2" and "v1 2" both give "v1_2".
std::string version_dir_name(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  for (const char ch : version) {
    const auto c = static_cast<unsigned char>(ch);
    // Of the bytes C3 A9 E2 82 AC (two characters), only C3 and E2 yield an underscore; A9, 82 and
    // AC begin with the bits 10 and are skipped.
    if (keeps_character(c)) {
      out.push_back(ch);
    } else if ((c & 0xC0) != 0x80) {
      // An ASCII character or the first byte of a longer one; the bytes that continue a
      // character add nothing.
      out.push_back('_');
    }
  }
  // "", "." and ".." would name the versions folder itself or the folder above it.
  if (out.empty() || out == "." || out == "..")
    return std::string(std::max<std::size_t>(out.size(), 1), '_');
  return out;
}

// Takes the version as it was given; since version_dir_name replaces slashes, the result is
// exactly one level below "versions".
stdfs::path node_version_dir(std::string_view version) {
  return node_root() / "versions" / version_dir_name(version);
}

stdfs::path git_version_dir(std::string_view version) {
  return git_root() / "versions" / version_dir_name(version);
}

stdfs::path node_exe_in(const stdfs::path& dir) {
  return dir / "bin" / "node";
}

stdfs::path git_exe_in(const stdfs::path& dir) {
  return dir / "bin" / "git";
}

std::expected<RuntimeManifest, errors::ChainError> read_runtime_manifest(const stdfs::path& path) {
  const auto text = fs::read_file(path);
  if (!text) {
    return std::unexpected(
        platform::io_error(text.error().cause).with_context("reading " + text::path_display(path)));
  }
  auto manifest = json::read_record<RuntimeManifest>(*text);
  if (!manifest) {
    return std::unexpected(
        errors::with_context("parsing " + text::path_display(path), manifest.error()));
  }
  return std::move(*manifest);
}

std::expected<std::string, errors::ChainError> runtime_manifest_text(
    const RuntimeManifest& manifest) {
  // Serializing can fail because a Linux path may hold arbitrary bytes, while a JSON string must
  // be Unicode text.
  auto value = json::try_to_json(manifest);
  if (!value) {
    return std::unexpected(
        errors::ChainError(std::move(value.error())).with_context("serializing runtime manifest"));
  }
  return json::to_pretty(*value);
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // The sign is tested before the cast, which would turn -5 into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<void, errors::ChainError> write_runtime_manifest(const stdfs::path& path,
                                                               std::string_view version,
                                                               const stdfs::path& install_dir) {
  // A bare file name has no parent, so there is nothing to create.
  if (path.has_parent_path()) {
    if (auto made = fs::create_private_dirs(path.parent_path()); !made) {
      return std::unexpected(
          platform::io_error(made.error())
              .with_context("creating " + text::path_display(path.parent_path())));
    }
  }
  // The text is complete before the file is touched, so a folder that cannot be serialized leaves
  // the old manifest alone, though the parent folders may have been created by then.
  auto text = runtime_manifest_text(
      {std::string(version), install_dir, unix_ms(std::chrono::system_clock::now())});
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = fs::write_atomic(path, std::move(*text)); !written) {
    return std::unexpected(platform::io_error(written.error().cause)
                               .with_context("writing " + text::path_display(path)));
  }
  return {};
}

std::optional<stdfs::path> installed_node() {
  auto dir = recorded_install(node_manifest_path(), node_exe_in);
  return dir ? std::optional(node_exe_in(*dir)) : std::nullopt;
}

std::optional<stdfs::path> installed_git() {
  auto dir = recorded_install(git_manifest_path(), git_exe_in);
  return dir ? std::optional(git_exe_in(*dir)) : std::nullopt;
}

std::optional<stdfs::path> node_path_dir() {
  // The parent of dir/bin/node is dir/bin; transform passes an empty result through.
  return installed_node().transform([](const stdfs::path& exe) { return exe.parent_path(); });
}

std::optional<stdfs::path> git_path_dir() {
  return installed_git().transform([](const stdfs::path& exe) { return exe.parent_path(); });
}

}  // namespace qb::toolchain
