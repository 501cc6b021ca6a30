#pragma once

// Test helpers: the window events of the guided installation, recorded as the window's socket
// would carry them, with their one-line forms.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "desktop/startkit/commands.h"

namespace qb::desktop::startkit::testing {

// The events a run sends.
class Events {
 public:
  Emit emitter() {
    return [this](const std::string& name, json::Json payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, std::move(payload)});
    };
  }
  std::vector<std::pair<std::string, json::Json>> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "<id> <status>[ <message>]" per progress event, "complete <runId> <status>" per completion.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : all()) {
      if (name == kCompleteEvent) {
        out.push_back("complete " + payload.at("runId").get<std::string>() + " " +
                      payload.at("status").get<std::string>());
        continue;
      }
      std::string line =
          payload.at("id").get<std::string>() + " " + payload.at("status").get<std::string>();
      if (payload.at("message").is_string()) line += " " + payload.at("message").get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  bool has_line(const std::string& line) const {
    const auto all_lines = lines();
    return std::ranges::find(all_lines, line) != all_lines.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

// Whether `lines` holds `wanted` in this order (other lines may come between).
inline bool in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

}  // namespace qb::desktop::startkit::testing
