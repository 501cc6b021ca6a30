/*
 * Turns a typed reference into a session id by trying ever wider sources and stopping at the first
 * that answers. resolve_session trims the text and asks the thread projection through
 * resolve_session_reference; if that finds nothing, it fetches the agent's listing and hands the
 * ids to resolve_listed_reference. Each of these passes collects its matches and lets
 * unique_session_match decide between none, one and ambiguous. An error in a pass ends the search,
 * so an ambiguous reference is never settled by a later source.
 */
#include "core/workspace/manager/session_reference.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/rules.h"
#include "core/text/unicode.h"
#include "core/workspace/threads/observed_sessions.h"

namespace qb::workspace::manager {

// With the id "listed01-a", both "listed01-a" and "listed01" match, while other prefixes such as
// "listed" do not.
bool session_id_matches(std::string_view id, std::string_view reference) {
  return id == reference || launch_sessions::short_id(id) == reference;
}

std::expected<std::optional<std::string>, std::string> unique_session_match(
    std::vector<std::string> candidates, std::string_view reference) {
  // One session may be recorded in several places, so duplicates are removed first: two copies of
  // the same id are one match, and only different ids are ambiguous.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > 1)
    return std::unexpected(
        fmt::format("session '{}' is ambiguous; use the full session id", reference));
  if (candidates.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(candidates.front())};
}

std::optional<std::string> latest_session_of_thread(const threads::ThreadRecord& thread,
                                                    const threads::HostBinding& key) {
  // An empty list under the exact key counts as no entry and falls through to the search over the
  // agent's other bindings. Here the last element wins whatever its observed time.
  if (auto exact = thread.agent_sessions.find(key);
      exact != thread.agent_sessions.end() && !exact->second.empty())
    return exact->second.back().session_id;
  const threads::ObservedAgentSession* latest = nullptr;
  for (const auto& [binding, sessions] : thread.agent_sessions) {
    for (const auto& session : sessions) {
      if (session.agent_id != key.agent_id) continue;
      // With ">=" a later visited session replaces an earlier one of equal time, so within one
      // list the later recorded wins.
      if (latest == nullptr || session.observed_at >= latest->observed_at) latest = &session;
    }
  }
  if (latest == nullptr) return std::nullopt;
  return latest->session_id;
}

std::expected<std::optional<std::string>, std::string> resolve_session_reference(
    const threads::ThreadProjection& projection, const WorkspaceId& workspace,
    const threads::HostBinding& key, std::string_view reference) {
  // Runs alone before the wider search, so a match under the requested profile wins even if
  // another profile holds a different session with the same short form.
  std::vector<std::string> exact;
  threads::matching_session_ids(projection, workspace, /*include_closed=*/true, key, reference,
                                [&](const std::string& id) { exact.push_back(id); });
  auto found = unique_session_match(std::move(exact), reference);
  if (!found || *found) return found;

  std::vector<std::string> of_agent;
  std::vector<const threads::ThreadRecord*> named_threads;
  for (const auto& [id, thread] : projection.threads) {
    if (thread.workspace_id != workspace) continue;
    // Threads are collected in the same walk but used only when no session matched, so a session
    // id takes precedence over a thread id.
    if (session_id_matches(id.as_str(), reference)) named_threads.push_back(&thread);
    for (const auto& [binding, sessions] : thread.agent_sessions) {
      for (const auto& session : sessions) {
        if (session.agent_id == key.agent_id && session_id_matches(session.session_id, reference))
          of_agent.push_back(session.session_id);
      }
    }
  }
  found = unique_session_match(std::move(of_agent), reference);
  if (!found || *found) return found;

  if (named_threads.size() > 1)
    return std::unexpected(
        fmt::format("thread '{}' is ambiguous; use the full thread id", reference));
  if (named_threads.empty()) return std::optional<std::string>{};
  // A reference that names a thread without a usable session ends in an error. Returning nothing
  // would send the thread's id on to the listing and in the end back to the caller as if it were a
  // session id.
  if (auto latest = latest_session_of_thread(*named_threads.front(), key)) return latest;
  return std::unexpected(
      fmt::format("thread '{}' has no host session for agent '{}'", reference, key.agent_id));
}

std::expected<std::string, std::string> resolve_listed_reference(
    const std::vector<std::string>& listed, std::string_view reference) {
  std::vector<std::string> matching;
  for (const std::string& id : listed) {
    if (session_id_matches(id, reference)) matching.push_back(id);
  }
  auto found = unique_session_match(std::move(matching), reference);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  // An unknown reference is no error here: it goes back as a session id, so the caller cannot
  // assume that the session exists.
  return std::string(reference);
}

// The coroutine keeps references to the projection, workspace and key, and a view of the reference
// text, so the caller must keep all of them alive until it has finished.
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_session(
    const threads::ThreadProjection& projection, const WorkspaceId& workspace,
    std::filesystem::path workspace_dir, const threads::HostBinding& key,
    std::string_view reference) {
  const std::string trimmed(text::trim_unicode_whitespace(reference));
  if (trimmed.empty()) co_return std::string();
  // Asked before the listing because it needs only the projection in memory, whereas the listing
  // reads session files.
  auto recorded = resolve_session_reference(projection, workspace, key, trimmed);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (*recorded) co_return std::move(**recorded);
  // No limit on the count: a shortened listing could miss the match, or miss the second one that
  // makes the reference ambiguous.
  const auto entries = co_await launch_sessions::list_sessions(
      key.agent_id, std::move(workspace_dir), std::numeric_limits<std::size_t>::max(),
      /*include_archived=*/false);
  std::vector<std::string> listed;
  listed.reserve(entries.size());
  for (const auto& entry : entries) listed.push_back(entry.session_id);
  co_return resolve_listed_reference(listed, trimmed);
}

}  // namespace qb::workspace::manager
