/*
 * Turns an agent id into a ranked list of installed executables and records it in the detection
 * file. A scan looks up the agent's command in the catalog, searches the folders on the blocking
 * pool, runs the version probes as parallel tasks, then sorts the candidates and picks a default.
 * A single-agent scan merges its entry into the file, while a full scan joins the tasks of its
 * agents and replaces the file. Both writes go through one process-wide mutex on the blocking
 * pool, so the runtime thread does not wait for the lock or the disk. A plain search takes the
 * same path but stops before the probes and the write.
 */
#include "core/agents/detection/scan.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/agents/detection/agent_defs.h"
#include "core/agents/detection/classify.h"
#include "core/config/paths.h"
#include "core/process/env/env.h"
#include "core/process/env/login_path.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::agents::detection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Serialises the read-merge-write cycles of agents.detected.json within the process, so that
// overlapping scans of different agents keep each other's entries.
util::Mutex& detection_file_mutex() {
  static util::Mutex mu;
  return mu;
}

// Candidates from these sources stay in the list with their rank; find_candidates only passes over
// them when it picks the default.
bool excluded_source(const std::string& source) {
  return source == "npm_managed" || source == "app_bundled";
}

// Blocks on the mutex and the file, so it belongs on the blocking pool. The caller gets back its
// own detection, not the merged file.
std::expected<AgentDetection, DetectError> merge_into_file(const std::string& agent_id,
                                                           const AgentDetection& detection) {
  util::MutexLock lock(detection_file_mutex());
  // The read has to happen under the lock: two scans that both read the old file would each write
  // it back without the other's entry. A file that cannot be read counts as empty.
  AgentDetectionFile file = read_detection_file().value_or(AgentDetectionFile{});
  file.schema_version = kDetectionSchemaVersion;
  file.platform = std::string(platform_name(kBuildPlatform));
  file.scanned_at_unix_ms = now_unix_ms();
  // The agent's old entry is replaced as a whole, so candidates that are no longer found
  // disappear.
  file.agents.insert_or_assign(agent_id, detection);
  if (auto written = write_detection_file(file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return detection;
}

// Probes one file and stores its answer in its slot. The tasks return nothing: g++ 12 warns
// wrongly about the optional that a task returning a text would be wrapped in.
using Versions = std::vector<std::optional<std::string>>;

// Arguments are taken by value because the task runs on after the call that made it. The shared
// pointer keeps the slots alive for as long as a probe may write, and each task writes a slot of
// its own.
asio::awaitable<void> probe_into(std::shared_ptr<Versions> versions, std::size_t slot,
                                 fs::path path, std::string version_arg,
                                 std::chrono::milliseconds timeout) {
  auto version = co_await probe_version(std::move(path), std::move(version_arg), timeout);
  (*versions)[slot] = std::move(version);
}

// Takes the same mutex as merge_into_file, so a full scan cannot write between a merge's read and
// its write, where the merge would then bring the old agents back.
std::expected<void, DetectError> replace_file(const AgentDetectionFile& file) {
  util::MutexLock lock(detection_file_mutex());
  return write_detection_file(file);
}

}  // namespace

// Coroutines call this through rt::spawn_blocking because of the wait for the login shell. The
// probe settings keep their defaults, and search_agent changes them afterwards.
ScanOptions default_scan_options() {
  ScanOptions options;
  options.path_value = process::env::login_path();
  options.package_manager_dirs = package_manager_bin_dirs();
  options.known_dirs = known_dirs(config::home_dir());
  options.plugin_bin_dir = process::env::plugin_bin_dir();
  return options;
}

// Hits that share a launcher key fall into one entry; a path without such a key is identified by
// itself. For codex.ps1 off PATH followed by codex.cmd on PATH in the same folder, the result is
// one entry at the first position, with the .cmd path and the PATH flag set.
std::vector<SearchHit> merge_launcher_variants(std::vector<SearchHit> hits,
                                               std::string_view program) {
  std::vector<SearchHit> merged;
  std::map<std::string, std::size_t> by_key;
  for (auto& hit : hits) {
    std::string key = launcher_key(hit.path, program).value_or(path_identity(hit.path));
    // merged.size() is the index a new entry is about to get; for a known key try_emplace leaves
    // the stored index alone. Indices are kept because push_back may move the elements.
    auto [it, fresh] = by_key.try_emplace(std::move(key), merged.size());
    if (fresh) {
      merged.push_back(std::move(hit));
      continue;
    }
    SearchHit& kept = merged[it->second];
    // The lower launcher kind is preferred, and on a tie the earlier path stays.
    if (launcher_kind(hit.path) < launcher_kind(kept.path)) kept.path = hit.path;
    kept.found_on_path = kept.found_on_path || hit.found_on_path;
  }
  return merged;
}

namespace {

// The files named by `spec` in the folders of `options`, launcher variants merged, in search
// order: each file's path and its candidate without a version. Blocks on the file system (folder
// scans and real paths).
struct Found {
  std::vector<fs::path> paths;
  std::vector<AgentCandidate> candidates;
};

Found search_candidates(const AgentCommandSpec& spec, const ScanOptions& options) {
  const std::string& program = spec.program;
  std::vector<SearchHit> hits;
  std::set<std::string> seen;
  // The first offer of a file wins and later ones are dropped, so the order of the calls below
  // decides both the position and the PATH flag.
  auto offer = [&](PathList paths, bool on_path) {
    for (auto& path : paths) {
      if (seen.insert(path_identity(path)).second) hits.push_back({std::move(path), on_path});
    }
  };
  // PATH goes first: a file that is also in a known folder would otherwise lose its PATH flag.
  offer(hits_on_path(options.path_value, program), true);
  offer(hits_in_dirs(options.package_manager_dirs, program), false);
  offer(hits_in_dirs(options.known_dirs, program), false);
  offer(executable_files_in(options.plugin_bin_dir, program), false);
  // Merging has to come before the loop, since the ranks below are built from the final positions.
  hits = merge_launcher_variants(std::move(hits), program);

  Found found;
  found.candidates.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& hit = hits[i];
    AgentCandidate c;
    c.path = text::path_display(hit.path);
    c.realpath = canonical_text(hit.path);
    // Both spellings are needed: a link in an ordinary folder may point into an npm package, which
    // only the real path shows.
    c.source = classify_source(c.path, c.realpath);
    c.package = spec.package_for(c.source);
    auto index = static_cast<std::uint32_t>(i);
    // The position feeds into the rank. In the scan test the brew file at position 1 gets 4001 and
    // the npm file at position 2 gets 2002, so the source outweighs the search order.
    c.rank = candidate_rank(index, hit.found_on_path, c.source, c.path, c.realpath);
    c.source_label = source_label(spec, c.source, c.path, c.realpath);
    // PATH hits come first, so position 0 with the flag set is the first match on PATH. This holds
    // for excluded sources too.
    c.is_user_default = hit.found_on_path && i == 0;
    found.candidates.push_back(std::move(c));
    // Kept parallel to the candidates: index i names the same file in both vectors, and the probes
    // need the real path rather than its display text.
    found.paths.push_back(hit.path);
  }
  return found;
}

}  // namespace

asio::awaitable<AgentDetection> find_candidates(AgentCommandSpec spec, ScanOptions options) {
  // The closure copies both arguments because the coroutine still needs them for the probes.
  auto searching = rt::spawn_blocking([spec, options] { return search_candidates(spec, options); });
  Found found = co_await std::move(searching);
  std::vector<AgentCandidate>& candidates = found.candidates;

  // Every version probe starts at once; the search then takes as long as its slowest probe.
  if (options.probe_versions) {
    auto ex = co_await asio::this_coro::executor;
    // Sized once and never resized, so the running probes can fill their slots without a lock.
    auto versions = std::make_shared<Versions>(found.paths.size());
    std::vector<rt::JoinHandle<void>> probes;
    probes.reserve(found.paths.size());
    for (std::size_t i = 0; i < found.paths.size(); ++i) {
      probes.push_back(rt::spawn(
          ex, probe_into(versions, i, found.paths[i], spec.version_arg, options.probe_timeout)));
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      auto joined = co_await probes[i].join();
      // A probe task that failed costs its candidate the version, not the whole detection.
      if (joined) candidates[i].version = std::move((*versions)[i]);
    }
  }

  // Sorting must wait until the versions are in, because slot i belongs to candidate i only in
  // search order. Equal ranks keep that order.
  std::ranges::stable_sort(candidates, {}, &AgentCandidate::rank);
  AgentDetection detection;
  auto chosen = std::ranges::find_if(
      candidates, [](const AgentCandidate& c) { return !excluded_source(c.source); });
  if (chosen != candidates.end()) {
    // The chosen candidate is copied before the vector is moved below, as the iterator points into
    // it. If every candidate is excluded, both fields stay empty.
    detection.default_candidate = *chosen;
    detection.system_selected = *chosen;
  }
  detection.candidates = std::move(candidates);
  co_return detection;
}

asio::awaitable<std::pair<std::string, AgentDetection>> scan_agent_task(std::string agent_id,
                                                                        AgentCommandSpec spec,
                                                                        ScanOptions options) {
  auto detection = co_await find_candidates(std::move(spec), std::move(options));
  co_return std::pair{std::move(agent_id), std::move(detection)};
}

asio::awaitable<std::expected<AgentDetection, DetectError>> detect_agent(std::string agent_id,
                                                                         ScanOptions options) {
  auto catalog = load_source_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto spec = command_spec(*catalog, agent_id);
  // An unknown id ends here, before any search, so the detection file is left untouched.
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto detection = co_await find_candidates(std::move(*spec), std::move(options));
  auto merge = [id = std::move(agent_id), d = std::move(detection)] {
    return merge_into_file(id, d);
  };
  co_return co_await rt::spawn_blocking(std::move(merge));
}

asio::awaitable<std::expected<AgentDetection, DetectError>> detect_agent(std::string agent_id) {
  auto catalog = load_source_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Looked up here only to fail early: an unknown id need not wait for the login shell. The call
  // below loads the catalog and finds the command again.
  if (auto spec = command_spec(*catalog, agent_id); !spec) {
    co_return std::unexpected(std::move(spec.error()));
  }
  auto options = co_await rt::spawn_blocking(&default_scan_options);
  co_return co_await detect_agent(std::move(agent_id), std::move(options));
}

asio::awaitable<std::expected<AgentDetection, DetectError>> search_agent(std::string agent_id) {
  auto catalog = load_source_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto spec = command_spec(*catalog, agent_id);
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto options = co_await rt::spawn_blocking(&default_scan_options);
  // Ranks are computed before any probe, so the order and the default do not depend on the
  // versions.
  options.probe_versions = false;
  co_return co_await find_candidates(std::move(*spec), std::move(options));
}

asio::awaitable<std::expected<AgentDetectionFile, DetectError>> detect_agents(ScanOptions options) {
  auto catalog = load_source_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<std::pair<std::string, AgentCommandSpec>> agents;
  for (const auto& def : definition_infos()) {
    if (def.direct_only || !supports_platform(def, platform_name(kBuildPlatform))) continue;
    auto spec = command_spec(*catalog, def.id);
    // One failed lookup ends the full scan before a task has started.
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    agents.emplace_back(def.id, std::move(*spec));
  }

  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<std::pair<std::string, AgentDetection>>> tasks;
  tasks.reserve(agents.size());
  for (auto& [id, spec] : agents) {
    // The id is copied, as the error text below still needs it; the command is moved, since
    // nothing reads it again.
    tasks.push_back(rt::spawn(ex, scan_agent_task(id, std::move(spec), options)));
  }
  AgentDetectionFile file;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto result = co_await tasks[i].join();
    if (!result) {
      // Nothing has been written at this point, so the previous detection file remains.
      for (auto& task : tasks) task.abort();
      co_return std::unexpected(
          DetectError{"scan agent " + agents[i].first, result.error().message()});
    }
    file.agents.insert_or_assign(std::move(result->first), std::move(result->second));
  }
  file.scanned_at_unix_ms = now_unix_ms();
  auto write = [&file] { return replace_file(file); };
  auto written = co_await rt::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return file;
}

asio::awaitable<std::expected<AgentDetectionFile, DetectError>> detect_agents() {
  auto options = co_await rt::spawn_blocking(&default_scan_options);
  co_return co_await detect_agents(std::move(options));
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast, which would turn a negative count into a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace qb::agents::detection
