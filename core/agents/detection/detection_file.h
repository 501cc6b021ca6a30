#pragma once

// agents.detected.json in the data directory: the cache of the last detection of installed agent
// CLIs. Advisory: a missing, unreadable or foreign file reads as nothing detected.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/agents/detection/catalog.h"
#include "core/json/record.h"

namespace qb::agents::detection {

inline constexpr std::uint32_t kDetectionSchemaVersion = 2;

// One executable found for an agent.
struct AgentCandidate {
  std::string path;
  std::optional<std::string> realpath;
  std::optional<std::string> version;
  std::string source;
  std::string source_label;
  std::uint32_t rank = 0;
  bool is_user_default = false;
  std::optional<std::string> package;

  // A candidate for a path the user chose: source "manual_path", the given label, rank 0,
  // isUserDefault, realpath when the path resolves.
  static AgentCandidate manual(const std::filesystem::path& path, std::string label);
  bool operator==(const AgentCandidate&) const = default;
};

// The detection of one agent.
struct AgentDetection {
  std::optional<AgentCandidate> default_candidate;  // "default"
  std::optional<AgentCandidate> system_selected;    // "systemSelected"
  std::vector<AgentCandidate> candidates;           // ascending rank
  bool operator==(const AgentDetection&) const = default;
};

struct AgentDetectionFile {
  std::uint32_t schema_version = kDetectionSchemaVersion;
  std::string platform{platform_name(kBuildPlatform)};
  std::uint64_t scanned_at_unix_ms = 0;
  std::map<std::string, AgentDetection> agents;
  bool operator==(const AgentDetectionFile&) const = default;
};

// The data directory joined with "agents.detected.json".
std::filesystem::path detection_file_path();

// Reads `text` as a detection file of `platform`: none when it does not read by the record rules,
// or its schemaVersion is not 2 or its platform not exactly that platform's name.
std::optional<AgentDetectionFile> parse_detection_file(std::string_view text,
                                                       Platform platform = kBuildPlatform);

// The file of the data directory, or none (missing, unreadable, not UTF-8, foreign). Silent.
std::optional<AgentDetectionFile> read_detection_file();

// Writes the record pretty-printed, replacing the file atomically; creates the data directory.
// Errors: "create detected agents dir <dir>", "serialize detected agents", "write <path>", each
// with the cause.
std::expected<void, DetectError> write_detection_file(const AgentDetectionFile& file);

// The compact JSON text of the record.
std::string detection_file_to_json(const AgentDetectionFile& file);

}  // namespace qb::agents::detection

template <>
struct qb::json::Describe<qb::agents::detection::AgentCandidate> {
  using T = qb::agents::detection::AgentCandidate;
  static constexpr std::string_view name = "AgentCandidate";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      optional_field("realpath", &T::realpath),
      optional_field("version", &T::version),
      field("source", &T::source),
      field("sourceLabel", &T::source_label),
      field("rank", &T::rank),
      field("isUserDefault", &T::is_user_default),
      optional_field("package", &T::package),
  };
};

template <>
struct qb::json::Describe<qb::agents::detection::AgentDetection> {
  using T = qb::agents::detection::AgentDetection;
  static constexpr std::string_view name = "AgentDetection";
  static constexpr auto fields = std::tuple{
      optional_field("default", &T::default_candidate, json::Absent::Null),
      optional_field("systemSelected", &T::system_selected, json::Absent::Null),
      default_field("candidates", &T::candidates),
  };
};

template <>
struct qb::json::Describe<qb::agents::detection::AgentDetectionFile> {
  using T = qb::agents::detection::AgentDetectionFile;
  static constexpr std::string_view name = "AgentDetectionFile";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("platform", &T::platform),
      field("scannedAtUnixMs", &T::scanned_at_unix_ms),
      field("agents", &T::agents),
  };
};
