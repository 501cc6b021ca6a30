/*
 * Keeps the archive marks in one JSON file that is rewritten whole on each change. Adding and
 * removing hand a callback to update_archive, which takes the process mutex, then the file lock,
 * loads the list, lets the callback edit it and saves before either lock is released. Queries hold
 * just the mutex while loading and filter their own copy afterwards.
 */
#include "core/launch_sessions/archive_store.h"

#include <algorithm>

#include "core/config/paths.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/store_file.h"

namespace qb::launch_sessions {

util::Mutex ARCHIVE_STORE_LOCK;

namespace {

detail::StoreFile archive_store() {
  return {archive_store_path(), "archive store"};
}

// Load, change and save under both locks; an unusable file is moved aside before the save.
template <class Change>
std::expected<void, std::string> update_archive(Change change) {
  const auto store = archive_store();
  util::MutexLock guard(ARCHIVE_STORE_LOCK);
  auto file_lock = detail::lock_store(store);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));
  auto loaded = detail::load_for_update<ArchiveStore>(store);
  // Stops before the change and the save, so a list that could not be loaded is not replaced by a
  // nearly empty one.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  change(loaded->sessions);
  // Both guards are still in scope here, which meets save_archive's need for the mutex and keeps
  // the load and the write one step.
  return save_archive(loaded->sessions);
}

}  // namespace

std::filesystem::path archive_store_path() {
  return config::data_dir() / "launch-session-archive.json";
}

std::vector<ArchivedSession> load_archive() {
  return detail::load_or_default<ArchiveStore>(archive_store_path()).sessions;
}

std::expected<void, std::string> save_archive(const std::vector<ArchivedSession>& sessions) {
  const auto store = archive_store();
  if (auto dir = detail::create_store_dir(store); !dir) return dir;
  return detail::write_record(store, ArchiveStore{sessions});
}

std::expected<void, std::string> add_archived_session(std::string_view agent_id,
                                                      const std::filesystem::path& workspace,
                                                      std::string_view session_id) {
  return update_archive([&](std::vector<ArchivedSession>& sessions) {
    const std::string normalized = normalize_workspace(workspace);
    // Erasing before appending keeps at most one mark per triple and gives the new one a fresh
    // time at the end.
    std::erase_if(sessions, [&](const ArchivedSession& s) {
      return s.agent_id == agent_id && s.workspace == normalized && s.session_id == session_id;
    });
    sessions.push_back(ArchivedSession{std::string(agent_id), normalized, std::string(session_id),
                                       detail::now_secs()});
  });
}

std::expected<void, std::string> remove_archived_session(std::string_view agent_id,
                                                         const std::filesystem::path& /*workspace*/,
                                                         std::string_view session_id) {
  return update_archive([&](std::vector<ArchivedSession>& sessions) {
    std::erase_if(sessions, [&](const ArchivedSession& s) {
      return s.agent_id == agent_id && s.session_id == session_id;
    });
  });
}

std::unordered_set<std::string> archived_session_ids(std::string_view agent_id) {
  std::vector<ArchivedSession> sessions;
  {
    util::MutexLock guard(ARCHIVE_STORE_LOCK);
    sessions = load_archive();
  }
  // A session marked in two workspaces yields one id, as the set drops the repeat.
  std::unordered_set<std::string> ids;
  for (auto& s : sessions) {
    // Moving the id out is fine because `sessions` is a local copy that is not used again.
    if (s.agent_id == agent_id) ids.insert(std::move(s.session_id));
  }
  return ids;
}

}  // namespace qb::launch_sessions
