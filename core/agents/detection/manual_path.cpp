/*
 * Makes a candidate from a path the user gave. The checks run from cheap to costly: the file
 * itself, the catalog, the agent's entry, and last a child process that is asked for its version,
 * so a refusal starts nothing.
 */
#include "core/agents/detection/manual_path.h"

#include <system_error>
#include <utility>

#include "core/agents/detection/probe.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

boost::asio::awaitable<std::expected<AgentCandidate, DetectError>> resolve_manual_executable(
    std::string agent_id, std::filesystem::path path) {
  std::error_code ec;
  // The error code overload does not throw; a path that cannot be examined counts as no file.
  if (!std::filesystem::is_regular_file(path, ec)) {
    co_return std::unexpected(
        DetectError{"executable path is not a file: " + text::path_display(path), ""});
  }
  auto catalog = load_source_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto spec = command_spec(*catalog, agent_id);
  if (!spec) co_return std::unexpected(std::move(spec.error()));

  AgentCandidate candidate = AgentCandidate::manual(path, std::string(kManualPathLabel));
  // An empty answer is kept as a missing version and does not fail the call.
  candidate.version = co_await probe_version(path, spec->version_arg);
  co_return candidate;
}

std::string latest_version_json(const LatestVersionAnswer& answer) {
  return json::write_record_compact(answer);
}

}  // namespace qb::agents::detection
