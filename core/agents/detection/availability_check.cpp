/*
 * Decides which executable an agent would run, in a fixed order: a detection from a scan or the
 * cache, then the user's preference, then a selection combining both for the mode. If the policy
 * finds that outcome lacking, a scan replaces the detection and the selection is made again. A
 * failed scan ends the check with its error.
 */
#include "core/agents/detection/availability_check.h"

#include <utility>

#include "core/agents/detection/selection.h"
#include "core/rt/blocking.h"

namespace qb::agents::detection {

namespace {

using agents::detection::AgentDetection;
using agents::detection::DetectError;

boost::asio::awaitable<std::expected<AgentDetection, DetectError>> scan(
    std::string agent_id, const std::optional<agents::detection::ScanOptions>& options) {
  if (options) co_return co_await agents::detection::detect_agent(std::move(agent_id), *options);
  co_return co_await agents::detection::detect_agent(std::move(agent_id));
}

}  // namespace

boost::asio::awaitable<std::expected<AgentAvailability, DetectError>> check_agent(
    std::string agent_id, std::string mode, ScanPolicy policy, bool force_system,
    bool probe_preferred_version, std::optional<agents::detection::ScanOptions> scan_options) {
  AgentAvailability out;
  if (policy == ScanPolicy::Always) {
    auto fresh = co_await scan(agent_id, scan_options);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    out.detection = std::move(*fresh);
    out.scanned = true;
  } else {
    // The scan cache and the preference are files (the settings among them): read on the
    // blocking pool.
    auto reading =
        rt::spawn_blocking([agent_id] { return agents::detection::detected_candidates(agent_id); });
    // No cached result is not an error: the detection stays empty and the check goes on.
    if (auto cached = co_await std::move(reading)) out.detection = std::move(*cached);
  }

  if (probe_preferred_version) {
    out.preferred = co_await agents::detection::preferred_with_version(agent_id);
  } else {
    auto resolving = rt::spawn_blocking(
        [agent_id] { return agents::detection::resolve_agent_executable(agent_id); });
    out.preferred = co_await std::move(resolving);
  }
  out.selected = agents::detection::select_executable(agent_id, out.preferred, out.detection, mode,
                                                      force_system);

  // At most one scan runs per check, since Always has already set scanned. WhenNoPreference scans
  // even if the cache gave a selection; CacheOnly matches neither case.
  const bool late_scan =
      !out.scanned && ((policy == ScanPolicy::WhenNoneSelected && !out.selected) ||
                       (policy == ScanPolicy::WhenNoPreference && !out.preferred));
  if (late_scan) {
    auto fresh = co_await scan(agent_id, scan_options);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    out.detection = std::move(*fresh);
    out.scanned = true;
    // The first selection was made from the replaced detection, so it is computed again; the
    // preference resolved above is kept.
    out.selected = agents::detection::select_executable(agent_id, out.preferred, out.detection,
                                                        mode, force_system);
  }
  co_return out;
}

}  // namespace qb::agents::detection
