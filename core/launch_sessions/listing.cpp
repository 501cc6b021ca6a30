/*
 * Builds session listings from three sources: the reader registered for an agent, the observed
 * launches and the archive marks. Two paths share the final steps but treat observed launches
 * differently: the asynchronous path only borrows missing profile ids from them, while the
 * blocking path turns them into entries of their own. Both then apply archive marks, sort and
 * de-duplicate, and cut to the limit last, so hidden or duplicate entries never use up a place.
 * The reader registry is the state shared between calls, guarded by a reader/writer lock.
 */
#include "core/launch_sessions/listing.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/readers.h"
#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_header.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::launch_sessions {

namespace {

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string.
struct Registry {
  util::SharedMutex mutex;
  std::map<std::string, SessionReader, std::less<>> readers GUARDED_BY(mutex) =
      builtin_session_readers();
};

Registry& registry() {
  // Built on first use, and C++ makes that initialisation thread-safe, so a registration made
  // during static start-up also finds the built-in readers in place.
  static Registry r;
  return r;
}

std::optional<SessionReader> reader_for(std::string_view agent) {
  auto& r = registry();
  util::ReaderLock lock(r.mutex);
  auto it = r.readers.find(agent);
  if (it == r.readers.end()) return std::nullopt;
  // Returns a copy so the lock is released before the reader runs. A slow store scan then holds up
  // no registration, and replacing the reader meanwhile leaves the running copy intact.
  return it->second;
}

// The catalog id of the agent text, or the text unchanged when the catalog does not know it.
std::string canonical_agent(std::string_view agent) {
  // Trimming affects only the lookup: an unknown agent comes back with its white space, just as
  // record_observed_session stores it, so the two texts still compare equal.
  const auto* def = resources::find_agent_def(text::trim_unicode_whitespace(agent));
  return def ? def->id : std::string(agent);
}

// Holds the lock only while loading; callers then own the returned records and may move strings
// out of them.
std::vector<ObservedLaunchSession> load_observed_locked() {
  util::MutexLock guard(OBSERVED_STORE_LOCK);
  return load_observed_sessions();
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    const std::size_t h = std::hash<std::string>{}(p.first);
    // Mixes the first hash into the second before the XOR. A plain XOR would give 0 for every pair
    // of equal strings and the same value for (a, b) and (b, a).
    return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Marks archived entries and drops them unless include_archived.
void mark_archived(std::string_view agent, std::vector<LaunchSessionEntry>& entries,
                   bool include_archived) {
  // The ids are fetched by agent alone, so a mark made under one workspace also applies to that
  // session id in another.
  const auto ids = archived_session_ids(agent);
  if (ids.empty()) return;
  for (auto& e : entries) {
    if (ids.contains(e.session_id)) e.archived = true;
  }
  if (!include_archived) std::erase_if(entries, [](const auto& e) { return e.archived; });
}

void newest_first_unique(std::vector<LaunchSessionEntry>& entries) {
  // Sorting must come before retain_unseen, which keeps the first entry of each id and so the
  // newest. With B at 300 in /w and at 400 in /v, the /v entry stays. On equal times the stable
  // sort favours the entry that was added earlier.
  std::ranges::stable_sort(entries, std::greater<>{}, &LaunchSessionEntry::updated_at);
  std::unordered_set<std::string> seen;
  retain_unseen(entries, seen);
}

}  // namespace

void register_session_reader(std::string agent_id, SessionReader reader) {
  auto& r = registry();
  util::WriterLock lock(r.mutex);
  r.readers.insert_or_assign(std::move(agent_id), std::move(reader));
}

void unregister_session_reader(std::string_view agent_id) {
  auto& r = registry();
  // Built before the lock is taken, which keeps the exclusive section short.
  auto builtin = builtin_session_readers();
  util::WriterLock lock(r.mutex);
  // The current reader has to go first, because insert leaves an existing key untouched and the
  // built-in would not come back.
  if (auto it = r.readers.find(agent_id); it != r.readers.end()) r.readers.erase(it);
  if (auto it = builtin.find(agent_id); it != builtin.end()) r.readers.insert(std::move(*it));
}

std::vector<LaunchSessionEntry> discover_sessions(std::string_view agent,
                                                  const std::filesystem::path& workspace,
                                                  bool include_archived) {
  auto reader = reader_for(agent);
  // A reader that supplies only sessions_for_workspaces yields nothing here; this call does not
  // fall back to it.
  if (!reader || !reader->sessions_for_workspace) return {};
  return reader->sessions_for_workspace(workspace, include_archived);
}

boost::asio::awaitable<std::vector<LaunchSessionEntry>> discover_sessions_for_workspaces(
    std::string agent, std::vector<std::filesystem::path> workspaces, bool include_archived) {
  // The closure owns its agent and workspaces because it runs on another thread.
  auto work = [agent = std::move(agent), workspaces = std::move(workspaces), include_archived] {
    auto reader = reader_for(agent);
    if (reader && reader->sessions_for_workspaces) {
      return reader->sessions_for_workspaces(workspaces, include_archived);
    }
    std::vector<LaunchSessionEntry> all;
    for (const auto& w : workspaces) {
      auto found = discover_sessions(agent, w, include_archived);
      // Results are appended in workspace order, which later decides which of two equally old
      // duplicates survives.
      all.insert(all.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    }
    return all;
  };
  std::vector<LaunchSessionEntry> entries;
  try {
    entries = co_await rt::spawn_blocking(std::move(work));
  } catch (...) {
    entries.clear();  // a worker that fails or is cancelled discovers nothing
  }
  co_return entries;
}

void observed_for(std::string_view agent, std::span<const std::filesystem::path> workspaces,
                  std::vector<LaunchSessionEntry>& entries) {
  const std::string canonical = canonical_agent(agent);
  std::unordered_set<std::string> workspace_set;
  // Stored records hold normalised text, so the requested paths are normalised too: "/w/" matches
  // records of "/w".
  for (const auto& w : workspaces) workspace_set.insert(normalize_workspace(w));
  if (workspace_set.empty()) return;

  std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> profiles;
  for (auto& record : load_observed_locked()) {
    if (record.agent_id != canonical || !workspace_set.contains(record.workspace) ||
        record.session_id.empty() || !record.profile_id) {
      continue;
    }
    // Records are visited in file order, so when several launches led to the same session the last
    // one with a profile wins.
    profiles.insert_or_assign({std::move(record.workspace), std::move(record.session_id)},
                              std::move(*record.profile_id));
  }
  if (profiles.empty()) return;
  for (auto& e : entries) {
    // A profile supplied by the agent's own store takes precedence over an observed one.
    if (e.profile_id) continue;
    auto it = profiles.find({e.workspace, e.session_id});
    if (it != profiles.end()) e.profile_id = it->second;
  }
}

std::vector<LaunchSessionEntry> apply_archive(std::string_view agent,
                                              std::vector<LaunchSessionEntry> entries,
                                              std::size_t limit, bool include_archived) {
  mark_archived(agent, entries, include_archived);
  newest_first_unique(entries);
  std::unordered_map<std::string, std::size_t> per_workspace;
  // The counts live outside the lambda because the algorithm may copy its predicate. With limit 2
  // and the order B@/v, C@/w, A@/w, F@/v, E@/v, the first four stay and E goes, as /v already has
  // two. A limit of 0 removes everything.
  std::erase_if(entries, [&](const auto& e) {
    auto& count = per_workspace[e.workspace];
    if (count >= limit) return true;
    ++count;
    return false;
  });
  return entries;
}

boost::asio::awaitable<std::vector<LaunchSessionEntry>> list_sessions_for_workspaces(
    std::string agent, std::vector<std::filesystem::path> workspaces, std::size_t limit,
    bool include_archived) {
  // Passes copies, since the merge step below still needs both values.
  auto entries = co_await discover_sessions_for_workspaces(agent, workspaces, include_archived);
  // The observed launches and the archive are files: read on the blocking pool.
  auto merging =
      rt::spawn_blocking([agent = std::move(agent), workspaces = std::move(workspaces),
                          entries = std::move(entries), limit, include_archived]() mutable {
        observed_for(agent, workspaces, entries);
        return apply_archive(agent, std::move(entries), limit, include_archived);
      });
  co_return co_await std::move(merging);
}

boost::asio::awaitable<std::vector<LaunchSessionEntry>> list_sessions(
    std::string agent, std::filesystem::path workspace, std::size_t limit, bool include_archived) {
  std::vector<std::filesystem::path> workspaces{std::move(workspace)};
  co_return co_await list_sessions_for_workspaces(std::move(agent), std::move(workspaces), limit,
                                                  include_archived);
}

std::vector<LaunchSessionEntry> list_agent_sessions(std::string_view agent,
                                                    const std::filesystem::path& workspace,
                                                    std::size_t limit, bool include_archived) {
  // The agent's entries go in first, so they win ties against observed launches. If the store has
  // A at 100 and a launch has A at 250, the launch entry is shown; at equal times the store's
  // entry stays, and it does not take over the launch's profile.
  auto entries = discover_sessions(agent, workspace, include_archived);
  const std::string canonical = canonical_agent(agent);
  const std::string workspace_text = normalize_workspace(workspace);
  for (auto& record : load_observed_locked()) {
    if (record.agent_id != canonical || record.workspace != workspace_text ||
        record.session_id.empty()) {
      continue;
    }
    LaunchSessionEntry e;
    // The title must be built before the moves below empty the record's strings.
    e.title = fallback_title(record.workspace, record.session_id);
    e.agent_id = std::move(record.agent_id);
    e.session_id = std::move(record.session_id);
    e.workspace = std::move(record.workspace);
    e.source = "quillbay-" + record.source;
    e.profile_id = std::move(record.profile_id);
    e.updated_at = record.updated_at;
    entries.push_back(std::move(e));
  }
  mark_archived(agent, entries, include_archived);
  newest_first_unique(entries);
  // The size check matters: resize with a larger limit, such as kNoLimit, would try to append
  // blank entries.
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

std::optional<LaunchSessionEntry> list_for_preview(std::string_view agent,
                                                   const std::filesystem::path& workspace) {
  // A limit of 1 is enough because archived entries are removed before the cut.
  auto entries = list_agent_sessions(agent, workspace, 1, false);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

boost::asio::awaitable<bool> list_for_route(std::string agent, std::filesystem::path workspace,
                                            std::string session_id) {
  // Sessions known only from an observed launch are not found here, although list_agent_sessions
  // shows them.
  auto entries = co_await list_sessions(std::move(agent), std::move(workspace), kNoLimit, true);
  co_return std::ranges::any_of(entries, [&](const auto& e) { return e.session_id == session_id; });
}

std::expected<void, std::string> archive_session(std::string_view agent,
                                                 const std::filesystem::path& workspace,
                                                 std::string_view session_id) {
  // The id is passed on without checking that any listing contains it.
  return add_archived_session(agent, workspace, session_id);
}

std::expected<void, std::string> unarchive_session(std::string_view agent,
                                                   const std::filesystem::path& workspace,
                                                   std::string_view session_id) {
  return remove_archived_session(agent, workspace, session_id);
}

}  // namespace qb::launch_sessions
