#pragma once

// The detection scan: finds the installed executables of an agent CLI, probes their versions
// (all of an agent's candidates at once), classifies and ranks them, picks the default and
// records the result in agents.detected.json. One agent merges into the file; the full scan
// probes every eligible agent at the same time and writes a new file.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/detection/catalog.h"
#include "core/agents/detection/detection_file.h"
#include "core/agents/detection/probe.h"
#include "core/agents/detection/search_dirs.h"

namespace qb::agents::detection {

// The places one scan searches, in this order, and the time-out of each version probe.
struct ScanOptions {
  std::optional<std::string> path_value;  // ":"-separated search path; hits count as on PATH
  PathList package_manager_dirs;
  PathList known_dirs;
  std::filesystem::path plugin_bin_dir;
  std::chrono::milliseconds probe_timeout = kVersionProbeTimeout;
  // False: the candidates come without versions and no program is run.
  bool probe_versions = true;
};

// The places of this machine: the login PATH (process::env::login_path; blocks for the login
// shell), the package managers' folders, the well-known folders of the home directory and the
// plugin command folder of the data directory.
ScanOptions default_scan_options();

// One found file while a search runs.
struct SearchHit {
  std::filesystem::path path;
  bool found_on_path = false;
  bool operator==(const SearchHit&) const = default;
};

// Merges the launchers of one installation (program, program.cmd, program.ps1 in one folder)
// into the entry of the first of them, which takes the preferred launcher's path.
std::vector<SearchHit> merge_launcher_variants(std::vector<SearchHit> hits,
                                               std::string_view program);

// The candidates of one agent from the places of `options`, ranked; never fails.
boost::asio::awaitable<AgentDetection> find_candidates(AgentCommandSpec spec, ScanOptions options);

// find_candidates for one agent of a full scan, with its id.
boost::asio::awaitable<std::pair<std::string, AgentDetection>> scan_agent_task(
    std::string agent_id, AgentCommandSpec spec, ScanOptions options);

// Scans one agent and merges its entry into agents.detected.json. Errors: the catalog load
// error, "agent '<agent_id>' not found", the write error.
boost::asio::awaitable<std::expected<AgentDetection, DetectError>> detect_agent(
    std::string agent_id, ScanOptions options);
boost::asio::awaitable<std::expected<AgentDetection, DetectError>> detect_agent(
    std::string agent_id);

// The candidates of one agent in this machine's places, ranked and chosen as a scan does, but
// without versions: no program is run and agents.detected.json is not written. Errors: the
// catalog load error, "agent '<agent_id>' not found".
boost::asio::awaitable<std::expected<AgentDetection, DetectError>> search_agent(
    std::string agent_id);

// Scans every agent definition that is not direct-only and runs on this platform, all at once,
// and writes a new agents.detected.json holding exactly those agents.
boost::asio::awaitable<std::expected<AgentDetectionFile, DetectError>> detect_agents(
    ScanOptions options);
boost::asio::awaitable<std::expected<AgentDetectionFile, DetectError>> detect_agents();

// Milliseconds since 1970-01-01 UTC by the system clock; 0 before that.
std::uint64_t now_unix_ms();

}  // namespace qb::agents::detection
