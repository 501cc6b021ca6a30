/*
 * Decides which executable stands for an agent from two stored sources: the user's preference and
 * the cached detection. look_up_preference joins them, and both resolve_agent_executable and
 * preferred_with_version build on it; the latter may also start the executable to learn its
 * version. select_executable then applies the precedence of preference, forced system choice and
 * mode default, and executable_resolution gathers all of it without starting a process. Absence
 * travels as an empty optional through each step.
 */
#include "core/agents/detection/selection.h"

#include <system_error>

#include "core/agents/detection/catalog.h"
#include "core/agents/detection/classify.h"
#include "core/agents/detection/probe.h"
#include "core/agents/preferences/resolvers.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

namespace {

bool excluded_in_system_mode(const AgentCandidate& candidate) {
  return candidate.source == "npm_managed" || candidate.source == "app_bundled";
}

std::optional<AgentCandidate> system_choice(const AgentDetection& detection) {
  // An excluded choice is not replaced by the next candidate: with an "app_bundled" choice and a
  // "native" one also in the list, the result is none.
  if (!detection.system_selected || excluded_in_system_mode(*detection.system_selected)) {
    return std::nullopt;
  }
  return detection.system_selected;
}

bool names_regular_file(const std::filesystem::path& path) {
  // The error_code overload turns a failed lookup into false where the other overload would throw.
  // Links are followed, so a link to a regular file counts.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Steps shared by both preference resolutions: the usable preference of an existing file, and
// the cached candidate of its path when there is one.
struct PreferenceLookup {
  // Set whenever the preferred file exists, also when `cached` is set; callers therefore test
  // `cached` first.
  std::optional<agents::preferences::AgentExecutablePreference> preference;
  std::optional<AgentCandidate> cached;
};

PreferenceLookup look_up_preference(std::string_view agent_id) {
  PreferenceLookup out;
  auto preference = agents::preferences::executable_preference(
      agents::preferences::load_agents_prefs(), agent_id);
  if (!preference || !names_regular_file(preference->path)) return out;
  // The cache lookup reads preference->path, so it has to come before the move below.
  out.cached = cached_candidate_for_path(agent_id, preference->path);
  out.preference = std::move(preference);
  return out;
}

}  // namespace

bool is_managed_mode(std::string_view mode) {
  return text::ascii_lower(text::trim_unicode_whitespace(mode)) == "managed";
}

std::optional<AgentCandidate> default_candidate(std::string_view agent_id,
                                                const AgentDetection& detection,
                                                std::string_view mode) {
  // Any text other than "managed" means system mode, including an empty one or "managed2".
  if (!is_managed_mode(mode)) return system_choice(detection);
  if (!source_package(agent_id, "npm_global")) return std::nullopt;
  // The first match in list order wins; rank plays no part, and neither does the detection's own
  // default_candidate.
  for (const auto& candidate : detection.candidates) {
    if (candidate.source == "npm_managed") return candidate;
  }
  return std::nullopt;
}

std::optional<AgentCandidate> select_executable(std::string_view agent_id,
                                                std::optional<AgentCandidate> preferred,
                                                const AgentDetection& detection,
                                                std::string_view mode, bool force_system) {
  if (preferred) return preferred;
  if (force_system) return system_choice(detection);
  return default_candidate(agent_id, detection, mode);
}

std::optional<AgentDetection> detected_candidates(std::string_view agent_id) {
  auto file = read_detection_file();
  if (!file) return std::nullopt;
  auto it = file->agents.find(std::string(agent_id));
  if (it == file->agents.end()) return std::nullopt;
  // `file` is a local copy of the cache, so its entry can be moved out instead of copying the
  // candidate list.
  return std::move(it->second);
}

std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection,
                                                 const std::filesystem::path& path) {
  const std::string key = path_identity(path);
  for (const auto& candidate : detection.candidates) {
    // The stored realpath replaces the path in the comparison. A candidate with path /a/codex and
    // realpath /real/codex matches the key /real/codex, not /a/codex.
    if (candidate.realpath.value_or(candidate.path) == key) return candidate;
  }
  return std::nullopt;
}

std::optional<AgentCandidate> cached_candidate_for_path(std::string_view agent_id,
                                                        const std::filesystem::path& path) {
  auto detection = detected_candidates(agent_id);
  if (!detection) return std::nullopt;
  return candidate_for_path(*detection, path);
}

AgentCandidate candidate_from_preference(
    const agents::preferences::AgentExecutablePreference& preference) {
  AgentCandidate out;
  out.path = text::to_utf8_lossy(preference.path.native());
  if (preference.realpath) {
    out.realpath = text::to_utf8_lossy(preference.realpath->native());
  } else {
    // This stays empty when the path does not resolve; candidate_for_path would then fall back to
    // the candidate's path.
    out.realpath = canonical_text(preference.path);
  }
  out.version = preference.version;
  out.source = preference.source;
  out.source_label = preference.source_label;
  out.rank = preference.rank;
  out.is_user_default = true;
  out.package = preference.package;
  return out;
}

std::optional<AgentCandidate> resolve_agent_executable(std::string_view agent_id) {
  auto found = look_up_preference(agent_id);
  if (found.cached) return found.cached;
  if (!found.preference) return std::nullopt;
  return candidate_from_preference(*found.preference);
}

boost::asio::awaitable<std::optional<AgentCandidate>> preferred_with_version(std::string agent_id) {
  // The preference (in the settings), the scan cache and the real path of the preferred file
  // are read on the blocking pool.
  struct Preferred {
    std::optional<AgentCandidate> candidate;
    bool cached = false;
  };
  // The lambda owns a copy of the id because it runs on another thread, and look_up_preference
  // only takes a view of the text.
  auto looking = rt::spawn_blocking([agent_id] {
    auto found = look_up_preference(agent_id);
    if (found.cached) return Preferred{std::move(found.cached), true};
    if (!found.preference) return Preferred{};
    return Preferred{candidate_from_preference(*found.preference), false};
  });
  Preferred found = co_await std::move(looking);
  // Only an uncached candidate without a version goes on to start a process; a cached one is
  // returned as it was stored.
  if (!found.candidate || found.cached || found.candidate->version) co_return found.candidate;
  AgentCandidate candidate = std::move(*found.candidate);
  auto catalog = load_source_catalog();
  // From here on a failure drops the whole candidate, not just its version.
  if (!catalog) co_return std::nullopt;
  auto spec = command_spec(*catalog, agent_id);
  if (!spec) co_return std::nullopt;
  auto version = co_await probe_version(candidate.path, spec->version_arg);
  candidate.version = std::move(version);
  co_return candidate;
}

agents::detection::AgentAvailability executable_resolution(std::string_view agent_id,
                                                           std::string_view mode,
                                                           bool force_system) {
  agents::detection::AgentAvailability out;
  // Without a cache entry the detection keeps its default, empty value, and a preference can still
  // be selected.
  if (auto cached = detected_candidates(agent_id)) out.detection = std::move(*cached);
  out.preferred = resolve_agent_executable(agent_id);
  // Needs both fields above filled in. `preferred` is passed as a copy because it is also returned
  // in its own field.
  out.selected = select_executable(agent_id, out.preferred, out.detection, mode, force_system);
  return out;
}

preferences::AgentExecutablePreference executable_preference_from(const AgentCandidate& candidate,
                                                                  std::string_view path) {
  preferences::AgentExecutablePreference out;
  // The text is kept as given, so "~/typed" is stored without expansion.
  out.path = std::filesystem::path(std::string(path));
  if (candidate.realpath) out.realpath = std::filesystem::path(*candidate.realpath);
  out.version = candidate.version;
  out.source = candidate.source;
  out.source_label = candidate.source_label;
  out.rank = candidate.rank;
  // is_user_default has no counterpart in the preference; candidate_from_preference sets it again
  // on the way back.
  out.package = candidate.package;
  return out;
}

}  // namespace qb::agents::detection
