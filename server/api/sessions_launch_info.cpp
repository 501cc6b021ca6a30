/*
 * Turns launch session entries into the records sent to clients, adding whether a session is
 * active, which workspace thread it belongs to, and the labels of its host profile. For each entry
 * it asks the web channels, searches the stored threads, and looks up labels in a bounded blocking
 * task. A thread that is found decides the host agent and profile; otherwise the entry's own
 * values stand. The first error ends the whole conversion.
 */
#include "server/api/sessions_launch_info.h"

#include <algorithm>
#include <utility>

#include "core/profiles/profile_lookups.h"
#include "core/text/unicode.h"
#include "server/api/answers.h"

namespace qb::server::api::sessions {

namespace asio = boost::asio;
using workspace::manager::WorkspaceManager;
using workspace::manager::WorkspaceThread;

namespace {

struct HostLabels {
  std::optional<std::string> profile_label;
  std::optional<std::string> provider;
  std::optional<std::string> provider_label;
};

// Profile lookups happen here, so launch_session_infos runs it through run_bounded instead of
// calling it directly.
HostLabels host_labels(const std::optional<std::string>& profile_id) {
  HostLabels out;
  if (!profile_id) return out;
  out.profile_label = profiles::profile_label(*profile_id);
  if (auto provider = profiles::profile_provider(*profile_id)) {
    out.provider = std::move(provider->id);
    out.provider_label = std::move(provider->label);
  }
  // The labels are given together or not at all: a profile with a label but no provider yields
  // three empty values.
  if (!out.profile_label || !out.provider) return HostLabels{};
  return out;
}

}  // namespace

std::size_t session_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 25;
  if (*limit == 0) return 1;
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot wrap to a small one
  // where size_t is narrower. A limit of 500 gives 100.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 100));
}

std::string short_session_id(std::string_view session_id) {
  // The helper's result is used as a count of bytes. Starting at 0, substr cannot throw, and a
  // count past the end stops at the end of the id.
  return std::string(session_id.substr(0, text::utf8_prefix_bytes(session_id, 8)));
}

// The texts and the path are taken by value because the coroutine suspends, and the caller's
// originals need not last that long. An error means a lookup failed; an empty optional means that
// no thread matches.
asio::awaitable<std::expected<std::optional<WorkspaceThread>, std::string>> find_session_thread(
    const WorkspaceManager& manager, std::string agent_id, std::string session_id,
    std::filesystem::path workspace) {
  // Named: g++ 12 mis-moves lambdas built inside a co_await expression.
  auto normalize = [workspace] { return workspace::manager::normalize_cwd(workspace); };
  const auto cwd = co_await run_bounded(std::move(normalize));
  if (!cwd) co_return std::unexpected(std::string(kBackgroundFailed));
  auto workspaces = co_await manager.load_workspace_projection();
  if (!workspaces) co_return std::unexpected(workspaces.error().chained());
  // The pointer refers into the loaded workspaces, so that projection must stay alive while the
  // pointer is used below.
  const auto* found = WorkspaceManager::find_workspace_by_cwd(*workspaces, *cwd);
  if (found == nullptr) co_return std::nullopt;
  auto threads = co_await manager.load_thread_projection();
  if (!threads) co_return std::unexpected(threads.error().chained());
  const WorkspaceThread* best = nullptr;
  for (const auto& [id, thread] : threads->threads) {
    if (thread.workspace_id != found->workspace_id) continue;
    // A thread counts when one of its bindings has this agent and lists this session id; the same
    // session id under another agent does not match.
    const bool observed = std::ranges::any_of(thread.agent_sessions, [&](const auto& binding) {
      return binding.first.agent_id == agent_id &&
             std::ranges::any_of(binding.second, [&](const auto& session) {
               return session.session_id == session_id;
             });
    });
    // Threads come in id order, so on equal times the later id wins.
    if (observed && (best == nullptr || thread.updated_at >= best->updated_at)) best = &thread;
  }
  if (best == nullptr) co_return std::nullopt;
  // Copies the thread out, since best points into the projection that ends with this coroutine.
  co_return *best;
}

asio::awaitable<std::expected<std::vector<LaunchSessionInfo>, std::string>> launch_session_infos(
    const WorkspaceManager& manager,
    const std::shared_ptr<::qb::channels::transport_websocket::WebChannelManager>& web_channels,
    std::vector<launch_sessions::LaunchSessionEntry> entries) {
  std::vector<LaunchSessionInfo> out;
  out.reserve(entries.size());
  // Entries are handled one after another, so the result keeps their order, which the stable sort
  // of the batch endpoint relies on for ties.
  for (auto& entry : entries) {
    // Without web channels, no session is reported as active.
    bool active = false;
    if (web_channels) {
      auto answer = co_await web_channels->is_session_active(entry.agent_id, entry.session_id);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      active = *answer;
    }
    auto thread =
        co_await find_session_thread(manager, entry.agent_id, entry.session_id, entry.workspace);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    const std::string host_agent = *thread ? (*thread)->host_binding.agent_id : entry.agent_id;
    // A thread's binding wins even when it has no profile; the entry's profile is then not used as
    // a fallback, so agent and profile come from the same source.
    const std::optional<std::string> host_profile =
        *thread ? (*thread)->host_binding.profile_id : entry.profile_id;
    auto labels_job = [host_profile] { return host_labels(host_profile); };
    const auto labels = co_await run_bounded(std::move(labels_job));
    if (!labels) co_return std::unexpected(std::string(kBackgroundFailed));
    // The ids are copied, not moved, because entry.session_id is read again for short_id further
    // down. The title is needed only once and can be moved.
    out.push_back(LaunchSessionInfo{
        .agent_id = entry.agent_id,
        .host_agent_id = host_agent,
        .host_profile_id = host_profile,
        .host_profile_label = labels->profile_label,
        .host_provider = labels->provider,
        .host_provider_label = labels->provider_label,
        .session_id = entry.session_id,
        .title = std::move(entry.title),
        .workspace = entry.workspace,
        .updated_at = entry.updated_at,
        .short_id = short_session_id(entry.session_id),
        .archived = entry.archived,
        .active = active,
        .thread_id =
            *thread ? std::optional<std::string>((*thread)->thread_id.as_str()) : std::nullopt,
    });
  }
  co_return out;
}

}  // namespace qb::server::api::sessions
