/*
 * Maintains the file that links each launch to the session its agent reported. Recording cleans
 * the input first, then loads, changes and rewrites the store under two locks, while plain loading
 * leaves locking to the caller. Agent and workspace texts are stored in the same form that the
 * listing code compares against.
 */
#include "core/launch_sessions/observed_store.h"

#include <algorithm>

#include "core/config/paths.h"
#include "core/launch_sessions/profile_id.h"
#include "core/launch_sessions/store_file.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions {

util::Mutex OBSERVED_STORE_LOCK;

namespace {

detail::StoreFile observed_store() {
  return {observed_store_path(), "launch session store"};
}

}  // namespace

std::filesystem::path observed_store_path() {
  return config::data_dir() / "launch-sessions.json";
}

std::string normalize_workspace(const std::filesystem::path& workspace) {
  // Trailing separators go one at a time, so "/w//" becomes "/w", while the root "/" stays because
  // the loop stops at one character.
  std::string text(text::trim_unicode_whitespace(text::path_display(workspace)));
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

std::vector<ObservedLaunchSession> load_observed_sessions() {
  // Falls back to an empty store on failure, which suits listings. Updates use load_for_update
  // instead, so that an unreadable file is reported rather than overwritten.
  return detail::load_or_default<ObservedLaunchSessionStore>(observed_store_path()).sessions;
}

std::expected<void, std::string> record_observed_session(
    std::optional<std::string_view> launch_id, std::string_view agent_id,
    std::optional<std::string_view> profile_id,
    const std::optional<std::filesystem::path>& workspace, std::string_view session_id,
    std::string_view source) {
  if (!launch_id) return {};
  const std::string launch(text::trim_unicode_whitespace(*launch_id));
  if (launch.empty()) return {};
  const std::string session(text::trim_unicode_whitespace(session_id));
  if (session.empty()) return {};

  const auto* def = resources::find_agent_def(text::trim_unicode_whitespace(agent_id));
  // An agent unknown to the catalog is stored exactly as given, untrimmed.
  const std::string agent = def ? def->id : std::string(agent_id);

  std::string workspace_text;
  if (workspace) workspace_text = normalize_workspace(*workspace);

  std::optional<std::string> profile;
  // A blank profile counts as absent, so it cannot replace a stored one.
  if (profile_id && !text::trim_unicode_whitespace(*profile_id).empty()) {
    profile = normalize_profile_id(text::trim_unicode_whitespace(*profile_id));
  }

  std::string source_text(text::trim_unicode_whitespace(source));
  if (source_text.empty()) source_text = "mcp";

  // Taken before waiting for the locks, so contention does not shift the reported time.
  const std::uint64_t now = detail::now_secs();

  const auto store = observed_store();
  // The mutex is taken before the file lock, and both are held until the write is done. Releasing
  // either between load and write could let another writer's record be lost.
  util::MutexLock guard(OBSERVED_STORE_LOCK);
  auto file_lock = detail::lock_store(store);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));
  auto loaded = detail::load_for_update<ObservedLaunchSessionStore>(store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto& sessions = loaded->sessions;

  auto it = std::ranges::find(sessions, launch, &ObservedLaunchSession::launch_id);
  // A repeated launch id updates its record in place and keeps created_at. A report without a
  // profile for a launch stored with "p1" changes the session but leaves "p1".
  if (it != sessions.end()) {
    it->agent_id = agent;
    it->session_id = session;
    it->source = source_text;
    if (profile) it->profile_id = profile;
    if (!workspace_text.empty()) it->workspace = workspace_text;
    it->updated_at = now;
  } else {
    sessions.push_back(ObservedLaunchSession{launch, agent, profile, session, workspace_text,
                                             source_text, now, now});
  }
  return detail::write_record(store, *loaded);
}

}  // namespace qb::launch_sessions
