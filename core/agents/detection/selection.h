#pragma once

// Which executable runs for an agent: the user's executable preference when its file exists,
// else the runtime mode's default from the detection. In managed mode that default is the
// program's own npm install ("npm_managed"); in system mode it is the detection's system choice,
// never an "npm_managed" or "app_bundled" one. Nothing here fails: whatever cannot be read or
// found yields none.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/detection/availability.h"
#include "core/agents/detection/detection_file.h"
#include "core/agents/preferences/launcher.h"

namespace qb::agents::detection {

// Whether `mode`, trimmed of white space, is "managed" in any ASCII letter case.
bool is_managed_mode(std::string_view mode);

// The mode's default candidate of the detection (see above). In managed mode none when the
// agent has no npm package for "npm_global".
std::optional<AgentCandidate> default_candidate(std::string_view agent_id,
                                                const AgentDetection& detection,
                                                std::string_view mode);

// `preferred` when given; else with `force_system` the detection's system choice (unless
// "npm_managed" or "app_bundled"); else default_candidate.
std::optional<AgentCandidate> select_executable(std::string_view agent_id,
                                                std::optional<AgentCandidate> preferred,
                                                const AgentDetection& detection,
                                                std::string_view mode, bool force_system);

// A copy of the agent's entry (exact id) in agents.detected.json.
std::optional<AgentDetection> detected_candidates(std::string_view agent_id);

// The first candidate whose realpath (else path) equals path_identity(path) byte for byte.
std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection,
                                                 const std::filesystem::path& path);

// candidate_for_path on the agent's cached entry.
std::optional<AgentCandidate> cached_candidate_for_path(std::string_view agent_id,
                                                        const std::filesystem::path& path);

// The preference as a candidate marked as the user's choice; realpath from the preference,
// else the canonical path when it resolves.
AgentCandidate candidate_from_preference(
    const agents::preferences::AgentExecutablePreference& preference);

// The preference to store for a chosen candidate: `path` is the given text (not the candidate's
// path); realpath, version, source, label, rank and package come from the candidate.
preferences::AgentExecutablePreference executable_preference_from(const AgentCandidate& candidate,
                                                                  std::string_view path);

// The agent's executable preference (from settings.json) as a candidate: none when there is
// none or its path is not an existing regular file; the cached candidate of that path when the
// cache has one, else candidate_from_preference.
std::optional<AgentCandidate> resolve_agent_executable(std::string_view agent_id);

// resolve_agent_executable, with the version asked from the executable (the agent's version
// argument) when neither the cache nor the preference has one. None when the source catalog or
// the agent's entry cannot be had.
boost::asio::awaitable<std::optional<AgentCandidate>> preferred_with_version(std::string agent_id);

// The cache-only availability: the cached detection (or an empty one), the resolved preference
// and the selection from them; starts no process, writes nothing, `scanned` false.
agents::detection::AgentAvailability executable_resolution(std::string_view agent_id,
                                                           std::string_view mode,
                                                           bool force_system);

}  // namespace qb::agents::detection
