#pragma once

// One desktop application found on the machine (the "entry" of a desktop app detection), as it
// stands in desktop-apps.detected.json (pretty, like the rest of that file) and in the detection
// result given to the desktop UI (compact). Both forms hold the same members in the same order.

#include <string>
#include <tuple>

#include "core/json/record.h"

namespace qb::agents {

struct DesktopAppEntry {
  std::string app_name;
  std::string path;
  std::string source;
  std::string source_label;
  bool operator==(const DesktopAppEntry&) const = default;
};

}  // namespace qb::agents

template <>
struct qb::json::Describe<qb::agents::DesktopAppEntry> {
  using T = qb::agents::DesktopAppEntry;
  static constexpr std::string_view name = "DesktopAppEntry";
  static constexpr auto fields = std::tuple{
      field("appName", &T::app_name),
      field("path", &T::path),
      field("source", &T::source),
      field("sourceLabel", &T::source_label),
  };
};
