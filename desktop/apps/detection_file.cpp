/*
 * Keeps the detection record as one JSON file in the data directory. Writing makes the folder,
 * turns the record into pretty JSON and hands the bytes to an atomic write, and it reports the
 * step that failed. Reading passes the bytes through a single parser and folds each failure into
 * an empty result, so a caller cannot tell a missing file from a damaged one.
 */
#include "desktop/apps/detection_file.h"

#include <exception>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qb::desktop::apps {

std::filesystem::path detection_file_path() {
  return config::data_dir() / "desktop-apps.detected.json";
}

std::optional<DesktopAppDetectionFile> parse_detection_file(std::string_view text,
                                                            Platform platform) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto file = json::read_record<DesktopAppDetectionFile>(text);
  if (!file) return std::nullopt;
  if (file->schema_version != kDesktopDetectionSchemaVersion) return std::nullopt;
  // A well-formed record still reads as nothing when its platform differs: "macos" is refused when
  // the Windows key is asked for.
  if (file->platform != resources::platform_key(platform)) return std::nullopt;
  return std::move(*file);
}

std::optional<DesktopAppDetectionFile> read_detection_file(Platform platform) {
  auto bytes = fs::read_file(detection_file_path());
  if (!bytes) return std::nullopt;
  return parse_detection_file(*bytes, platform);
}

std::expected<void, errors::ChainError> write_detection_file(const DesktopAppDetectionFile& file) {
  const std::filesystem::path path = detection_file_path();
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = fs::create_private_dirs(dir); !made) {
      return std::unexpected(
          errors::ChainError(made.error().message(), made.error())
              .with_context("create detected desktop apps dir " + text::path_display(dir)));
    }
  }
  std::string bytes;
  try {
    // The bytes are complete before the file is touched, so an exception here leaves the earlier
    // file as it was.
    bytes = json::to_pretty(json::to_json(file));
  } catch (const std::exception& e) {
    return std::unexpected(
        errors::ChainError(e.what()).with_context("serialize desktop app detection"));
  }
  if (auto written = fs::write_atomic(path, std::move(bytes)); !written) {
    return std::unexpected(
        errors::with_context("write " + text::path_display(path), written.error()));
  }
  return {};
}

std::string detection_file_to_json(const DesktopAppDetectionFile& file) {
  return json::to_compact(json::to_json(file));
}

}  // namespace qb::desktop::apps
