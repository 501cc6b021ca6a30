#pragma once

// The JSON payloads that the desktop window receives about a guided installation: the UI events
// "startkit-progress" and "startkit-complete", and the result of the startkit_manifest command
// (a view of the built-in manifest). Each is one compact JSON object with its keys in the order
// below; an absent optional is written as null or left out, as each member says.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"

namespace qb::startkit {

// The state of one item of the installation plan.
enum class StartkitItemStatus {
  Pending,
  Running,
  Ok,
  Missing,
  Outdated,
  Broken,
  NeedsConfig,
  Blocked,
  Error,
  Skipped,
};

// How an install run ended.
enum class StartkitRunState { Complete, NeedsInput, Error, Cancelled };

// The detailed report of one item.
struct StartkitItemReport {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  StartkitItemStatus status = StartkitItemStatus::Pending;
  std::optional<std::string> severity;        // null when absent
  std::optional<std::string> version;         // null when absent
  std::optional<std::string> latest_version;  // "latestVersion", left out when absent
  std::optional<std::string> path;            // null when absent
  std::optional<std::string> message;         // null when absent
  std::vector<std::string> actions;
  std::optional<std::string> manual_command;  // "manualCommand", left out when absent
  std::optional<std::string> manual_url;      // "manualUrl", left out when absent
  bool secret = false;
  std::optional<std::string> settings_key;  // "settingsKey", null when absent
};

// One item of the manifest as the window lists it.
struct StartkitItemSummary {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  std::optional<std::string> description;  // null when absent
  std::optional<std::string> severity;     // null when absent
  std::optional<std::string> kind;         // null when absent
  bool managed = false;
  bool has_repair = false;  // "hasRepair"
  bool secret = false;
  std::optional<std::string> settings_key;  // "settingsKey", null when absent
};

// The payload of "startkit-progress", sent by the install run and by the channel plugin
// installer.
struct StartkitProgressEvent {
  std::optional<std::string> run_id;  // "runId", left out (not null) when the caller has none
  std::string id;                     // as a rule a startkit item
  std::string label;
  StartkitItemStatus status = StartkitItemStatus::Pending;
  std::optional<std::string> message;        // null when absent
  std::optional<StartkitItemReport> report;  // null when absent
};

// The payload of "startkit-complete", sent when an install run ends.
struct StartkitCompleteEvent {
  std::string run_id;  // "runId"
  StartkitRunState status = StartkitRunState::Complete;
};

// One package source of the manifest.
struct StartkitSourceView {
  std::string label;
  std::string node_index;    // address of the Node.js release index
  std::string node_dist;     // address of the Node.js downloads
  std::string npm_registry;  // address of the npm registry
};

// The result of startkit_manifest.
struct StartkitManifestView {
  std::string id;  // of the manifest's [startkit] table
  std::string name;
  std::uint32_t schema = 0;
  std::string version;
  // By source id. Readers look members up by key; they are written in byte order of the ids.
  std::map<std::string, StartkitSourceView> sources;
  std::vector<StartkitItemSummary> items;  // in manifest order
};

// The compact JSON text of each payload.
std::string to_json_text(const StartkitProgressEvent& event);
std::string to_json_text(const StartkitCompleteEvent& event);
std::string to_json_text(const StartkitManifestView& view);

}  // namespace qb::startkit

namespace qb::json {

template <>
struct Describe<startkit::StartkitItemStatus> {
  using E = startkit::StartkitItemStatus;
  static constexpr std::string_view name = "StartkitItemStatus";
  static constexpr auto values = std::array{
      enum_value("pending", E::Pending),
      enum_value("running", E::Running),
      enum_value("ok", E::Ok),
      enum_value("missing", E::Missing),
      enum_value("outdated", E::Outdated),
      enum_value("broken", E::Broken),
      enum_value("needs_config", E::NeedsConfig),
      enum_value("blocked", E::Blocked),
      enum_value("error", E::Error),
      enum_value("skipped", E::Skipped),
  };
};

template <>
struct Describe<startkit::StartkitRunState> {
  using E = startkit::StartkitRunState;
  static constexpr std::string_view name = "StartkitRunState";
  static constexpr auto values = std::array{
      enum_value("complete", E::Complete),
      enum_value("needs_input", E::NeedsInput),
      enum_value("error", E::Error),
      enum_value("cancelled", E::Cancelled),
  };
};

template <>
struct Describe<startkit::StartkitItemReport> {
  using R = startkit::StartkitItemReport;
  static constexpr std::string_view name = "StartkitItemReport";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("group", &R::group),
      field("category", &R::category),
      field("status", &R::status),
      optional_field("severity", &R::severity, Absent::Null),
      optional_field("version", &R::version, Absent::Null),
      optional_field("latestVersion", &R::latest_version),
      optional_field("path", &R::path, Absent::Null),
      optional_field("message", &R::message, Absent::Null),
      field("actions", &R::actions),
      optional_field("manualCommand", &R::manual_command),
      optional_field("manualUrl", &R::manual_url),
      field("secret", &R::secret),
      optional_field("settingsKey", &R::settings_key, Absent::Null),
  };
};

template <>
struct Describe<startkit::StartkitItemSummary> {
  using R = startkit::StartkitItemSummary;
  static constexpr std::string_view name = "StartkitItemSummary";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("group", &R::group),
      field("category", &R::category),
      optional_field("description", &R::description, Absent::Null),
      optional_field("severity", &R::severity, Absent::Null),
      optional_field("kind", &R::kind, Absent::Null),
      field("managed", &R::managed),
      field("hasRepair", &R::has_repair),
      field("secret", &R::secret),
      optional_field("settingsKey", &R::settings_key, Absent::Null),
  };
};

template <>
struct Describe<startkit::StartkitProgressEvent> {
  using R = startkit::StartkitProgressEvent;
  static constexpr std::string_view name = "StartkitProgressEvent";
  static constexpr auto fields = std::tuple{
      optional_field("runId", &R::run_id),
      field("id", &R::id),
      field("label", &R::label),
      field("status", &R::status),
      optional_field("message", &R::message, Absent::Null),
      optional_field("report", &R::report, Absent::Null),
  };
};

template <>
struct Describe<startkit::StartkitCompleteEvent> {
  using R = startkit::StartkitCompleteEvent;
  static constexpr std::string_view name = "StartkitCompleteEvent";
  static constexpr auto fields = std::tuple{
      field("runId", &R::run_id),
      field("status", &R::status),
  };
};

template <>
struct Describe<startkit::StartkitSourceView> {
  using R = startkit::StartkitSourceView;
  static constexpr std::string_view name = "StartkitSourceView";
  static constexpr auto fields = std::tuple{
      field("label", &R::label),
      field("node_index", &R::node_index),
      field("node_dist", &R::node_dist),
      field("npm_registry", &R::npm_registry),
  };
};

template <>
struct Describe<startkit::StartkitManifestView> {
  using R = startkit::StartkitManifestView;
  static constexpr std::string_view name = "StartkitManifestView";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),           field("name", &R::name),       field("schema", &R::schema),
      field("version", &R::version), field("sources", &R::sources), field("items", &R::items),
  };
};

}  // namespace qb::json
