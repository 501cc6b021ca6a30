#pragma once

// desktop-apps.detected.json in the data directory: which desktop agent apps (the direct-only
// agents of the catalog) are installed and what opens each, and the records of the Start app
// listing. The file is advisory: a missing, damaged or foreign file reads as nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/agents/desktop_app_entry.h"
#include "core/errors/chain.h"
#include "core/json/record.h"
#include "core/resources/catalog_platform.h"

namespace qb::desktop::apps {

using agents::DesktopAppEntry;
using resources::kBuildPlatform;
using resources::Platform;

inline constexpr std::uint32_t kDesktopDetectionSchemaVersion = 2;

// The sources of an entry: source id and its label.
inline constexpr std::string_view kWindowsKnownLocation = "windows_known_location";
inline constexpr std::string_view kWindowsKnownLocationLabel = "Windows known location";
inline constexpr std::string_view kWindowsStartApps = "windows_start_apps";
inline constexpr std::string_view kWindowsStartAppsLabel = "Windows Start Apps";

// The result for one desktop agent.
struct DesktopAppDetection {
  bool installed = false;  // exactly when `entry` is set
  std::string launch_command;
  std::optional<DesktopAppEntry> entry;
  bool operator==(const DesktopAppDetection&) const = default;
};

struct DesktopAppDetectionFile {
  std::uint32_t schema_version = kDesktopDetectionSchemaVersion;
  std::string platform{resources::platform_key(kBuildPlatform)};
  std::uint64_t scanned_at_unix_ms = 0;
  std::map<std::string, DesktopAppDetection> apps;  // by catalog id, byte order
  bool operator==(const DesktopAppDetectionFile&) const = default;
};

// One Start app as PowerShell's Get-StartApps lists it.
struct PowerShellStartAppEntry {
  std::string name;
  std::string app_id;
};

// One Start app offered to the window for an agent.
struct WindowsStartApp {
  std::string name;
  std::string app_id;
  bool recommended = false;
  bool operator==(const WindowsStartApp&) const = default;
};

// The data directory joined with "desktop-apps.detected.json".
std::filesystem::path detection_file_path();

// `text` as a detection file of `platform`, or none: not UTF-8, not a valid record, a
// schemaVersion other than 2 or a platform other than that platform's name.
std::optional<DesktopAppDetectionFile> parse_detection_file(std::string_view text,
                                                            Platform platform = kBuildPlatform);

// The file of the data directory, or none (missing, unreadable, damaged, foreign). Silent.
std::optional<DesktopAppDetectionFile> read_detection_file(Platform platform = kBuildPlatform);

// Writes the record pretty-printed, replacing the file atomically; creates the data directory.
// Errors: "create detected desktop apps dir <dir>", "serialize desktop app detection" or
// "write <path>", each with its cause.
std::expected<void, errors::ChainError> write_detection_file(const DesktopAppDetectionFile& file);

// The compact JSON of the record, for answers to the window.
std::string detection_file_to_json(const DesktopAppDetectionFile& file);

}  // namespace qb::desktop::apps

template <>
struct qb::json::Describe<qb::desktop::apps::DesktopAppDetection> {
  using T = qb::desktop::apps::DesktopAppDetection;
  static constexpr std::string_view name = "DesktopAppDetection";
  static constexpr auto fields = std::tuple{
      field("installed", &T::installed),
      field("launchCommand", &T::launch_command),
      optional_field("entry", &T::entry).may_end_array(),
  };
};

template <>
struct qb::json::Describe<qb::desktop::apps::DesktopAppDetectionFile> {
  using T = qb::desktop::apps::DesktopAppDetectionFile;
  static constexpr std::string_view name = "DesktopAppDetectionFile";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("platform", &T::platform),
      field("scannedAtUnixMs", &T::scanned_at_unix_ms),
      field("apps", &T::apps),
  };
};

template <>
struct qb::json::Describe<qb::desktop::apps::PowerShellStartAppEntry> {
  using T = qb::desktop::apps::PowerShellStartAppEntry;
  static constexpr std::string_view name = "PowerShellStartAppEntry";
  static constexpr auto fields = std::tuple{
      field("Name", &T::name),
      field("AppID", &T::app_id),
  };
};

template <>
struct qb::json::Describe<qb::desktop::apps::WindowsStartApp> {
  using T = qb::desktop::apps::WindowsStartApp;
  static constexpr std::string_view name = "WindowsStartApp";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("appId", &T::app_id),
      field("recommended", &T::recommended),
  };
};
