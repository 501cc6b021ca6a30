#pragma once

// An executable path that the user typed instead of choosing a detected one: turned into a
// candidate labelled as a manual choice and asked for its version. The detection cache is neither
// read nor written. Also the answer of the launcher's latest-version command.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/agents/detection/catalog.h"
#include "core/agents/detection/detection_file.h"
#include "core/json/record.h"

namespace qb::agents::detection {

inline constexpr std::string_view kManualPathLabel = "Manual path";

// The candidate for `path`: AgentCandidate::manual(path, "Manual path") with the version the
// executable reports (none when the probe gives nothing). Errors, checked in this order:
// "executable path is not a file: <path as given>" (missing, a folder, or not a regular file
// after following links), the catalog's load error, and "agent '<agent_id>' not found"; no
// process is started for any of them.
boost::asio::awaitable<std::expected<AgentCandidate, DetectError>> resolve_manual_executable(
    std::string agent_id, std::filesystem::path path);

// What the launcher's latest-version command answers for one executable.
struct LatestVersionAnswer {
  std::string path;                           // the executable that was examined
  std::optional<std::string> latest_version;  // the newest version found, if any
  std::optional<bool> update_available;       // yes, no or unknown
  bool operator==(const LatestVersionAnswer&) const = default;
};

// {"path":...,"latestVersion":...|null,"updateAvailable":true|false|null}, compact.
std::string latest_version_json(const LatestVersionAnswer& answer);

}  // namespace qb::agents::detection

template <>
struct qb::json::Describe<qb::agents::detection::LatestVersionAnswer> {
  using T = qb::agents::detection::LatestVersionAnswer;
  static constexpr std::string_view name = "LatestVersionAnswer";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      optional_field("latestVersion", &T::latest_version, json::Absent::Null),
      optional_field("updateAvailable", &T::update_available, json::Absent::Null),
  };
};
