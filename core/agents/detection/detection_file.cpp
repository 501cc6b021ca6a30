/*
 * Stores the last agent scan as one JSON file in the data directory and reads it back. Reading
 * sends the bytes through the same parse that callers can use on their own text, and a failure
 * there ends as an empty result. Writing makes the folder, serializes, then replaces the file, and
 * stops at the first step that fails.
 */
#include "core/agents/detection/detection_file.h"

#include <exception>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

std::filesystem::path detection_file_path() {
  return config::data_dir() / "agents.detected.json";
}

std::optional<AgentDetectionFile> parse_detection_file(std::string_view text, Platform platform) {
  // Checked over the raw text, so a bad byte refuses the file even inside a key the record would
  // ignore.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto file = json::read_record<AgentDetectionFile>(text);
  if (!file) return std::nullopt;
  // Equality, not a minimum: versions 1 and 3 are both refused, and nothing is converted.
  if (file->schema_version != kDetectionSchemaVersion) return std::nullopt;
  if (file->platform != platform_name(platform)) return std::nullopt;
  return std::move(*file);
}

std::optional<AgentDetectionFile> read_detection_file() {
  auto bytes = fs::read_file(detection_file_path());
  if (!bytes) return std::nullopt;
  return parse_detection_file(*bytes);
}

std::expected<void, DetectError> write_detection_file(const AgentDetectionFile& file) {
  const std::filesystem::path path = detection_file_path();
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = fs::create_private_dirs(dir); !made) {
      return std::unexpected(DetectError{"create detected agents dir " + text::path_display(dir),
                                         platform::os_error_text(made.error())});
    }
  }
  std::string bytes;
  // Serialized before the file is touched, so an exception here leaves the earlier cache in place.
  try {
    bytes = json::to_pretty(json::to_json(file));
  } catch (const std::exception& e) {
    return std::unexpected(DetectError{"serialize detected agents", e.what()});
  }
  if (auto written = fs::write_atomic(path, std::move(bytes)); !written) {
    return std::unexpected(DetectError{"write " + text::path_display(path),
                                       platform::os_error_text(written.error().cause)});
  }
  return {};
}

std::string detection_file_to_json(const AgentDetectionFile& file) {
  return json::to_compact(json::to_json(file));
}

}  // namespace qb::agents::detection
