// External sessions: an agent session named from outside a thread (by its agent and a full or
// abbreviated id) is bound to a workspace thread, a route is pointed at that thread and the
// thread's runtime is started.
//
// The resolution and the binding of one opening run under the manager's binding lock, so that two
// openings of one session at the same time bind it to one thread: the second one reads the log
// after the first has written its records and finds the thread.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/profile_id.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/session_reference.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using threads::HostBinding;
using threads::ObservedAgentSession;
using threads::ThreadEvent;
using threads::ThreadRecord;

ManagerError text_error(std::string message) {
  return ManagerError{std::move(message), std::nullopt};
}

bool holds_session(const ThreadRecord& thread, std::string_view agent_id,
                   std::string_view session_id) {
  for (const auto& [key, observed] : thread.agent_sessions) {
    for (const ObservedAgentSession& o : observed) {
      if (o.agent_id == agent_id && o.session_id == session_id) return true;
    }
  }
  return false;
}

// The threads of the workspace (closed ones too), in ascending id order.
std::vector<const ThreadRecord*> workspace_threads(const ThreadProjection& projection,
                                                   const WorkspaceId& workspace_id) {
  std::vector<const ThreadRecord*> out;
  for (const auto& [id, thread] : projection.threads) {
    if (thread.workspace_id == workspace_id) out.push_back(&thread);
  }
  return out;
}

// The host profile a recorded session brings along: from the most recently updated thread that
// holds it, that thread's own host profile when its host is the agent, else the profile of the
// session's latest observation there. None when no thread holds it or it names no profile.
std::optional<std::string> recorded_host_profile(const std::vector<const ThreadRecord*>& threads,
                                                 std::string_view agent_id,
                                                 std::string_view session_id) {
  const ThreadRecord* latest = nullptr;
  for (const ThreadRecord* thread : threads) {
    if (!holds_session(*thread, agent_id, session_id)) continue;
    if (latest == nullptr || thread->updated_at >= latest->updated_at) latest = thread;
  }
  if (latest == nullptr) return std::nullopt;
  if (latest->host_binding.agent_id == agent_id) return latest->host_binding.profile_id;
  const ObservedAgentSession* newest = nullptr;
  for (const auto& [key, observed] : latest->agent_sessions) {
    for (const ObservedAgentSession& o : observed) {
      if (o.agent_id != agent_id || o.session_id != session_id) continue;
      if (newest == nullptr || o.observed_at >= newest->observed_at) newest = &o;
    }
  }
  return newest ? newest->profile_id : std::nullopt;
}

// The agent's preferred profile from the launcher preferences, normalised; none when unset.
boost::asio::awaitable<std::optional<std::string>> preferred_profile(std::string agent_id) {
  auto loading = rt::spawn_blocking([agent_id = std::move(agent_id)] {
    const auto [settings, prefs] = agents::preferences::load_settings_with_prefs();
    return agents::preferences::resolve_agent_profile(prefs, settings, agent_id);
  });
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::nullopt;
  co_return launch_sessions::normalize_profile_id(*profile);
}

// The agent's sessions in the directory, archived ones left out, in listing order.
boost::asio::awaitable<std::vector<launch_sessions::LaunchSessionEntry>> listed_sessions(
    const std::string& agent_id, const stdfs::path& dir) {
  auto listing = launch_sessions::list_sessions(agent_id, dir, launch_sessions::kNoLimit,
                                                /*include_archived=*/false);
  co_return co_await std::move(listing);
}

bool same_host(const HostBinding& a, const HostBinding& b) {
  return a.agent_id == b.agent_id && a.profile_id == b.profile_id;
}

// Whether the observations filed under exactly `key` hold the session.
bool observed_under(const ThreadRecord& thread, const HostBinding& key,
                    std::string_view session_id) {
  auto it = thread.agent_sessions.find(key);
  if (it == thread.agent_sessions.end()) return false;
  for (const ObservedAgentSession& o : it->second) {
    if (o.session_id == session_id) return true;
  }
  return false;
}

}  // namespace

RouteKey web_route_key(const WorkspaceThreadId& thread_id) {
  RouteKey key;
  key.channel_kind = "web";
  key.channel_instance_id = "web";
  key.chat_id = "ws_" + thread_id.as_str();
  return key;
}

boost::asio::awaitable<std::expected<WorkspaceThread, ManagerError>>
WorkspaceManager::bind_external_session(std::string agent_id, std::string session_reference,
                                        stdfs::path cwd, std::optional<std::string> profile_id) {
  auto registering = register_workspace(std::move(cwd));
  auto workspace = co_await std::move(registering);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));

  // From the read of the log to the last record written, no other opening runs.
  auto guard = co_await external_session_lock_.lock();
  auto projection = co_await load_thread_projection();
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  const auto threads = workspace_threads(*projection, workspace->workspace_id);

  const std::optional<std::string> requested = launch_sessions::normalize_optional_profile_id(
      profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt);
  auto preferring = preferred_profile(agent_id);
  const std::optional<std::string> preferred = co_await std::move(preferring);
  const HostBinding lookup_key{agent_id, requested ? requested : preferred};

  auto resolving = resolve_session(*projection, workspace->workspace_id, workspace->cwd, lookup_key,
                                   session_reference);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(text_error(std::move(resolved.error())));
  const std::string session_id = std::move(*resolved);

  // The host profile: asked for, else what the recorded session brings, else the listing's,
  // else the agent's preferred one.
  std::optional<std::string> host_profile = requested;
  if (!host_profile) host_profile = recorded_host_profile(threads, agent_id, session_id);
  if (!host_profile) {
    auto listing = listed_sessions(agent_id, workspace->cwd);
    const auto listed = co_await std::move(listing);
    for (const auto& entry : listed) {
      if (entry.session_id == session_id) {
        host_profile = entry.profile_id;
        break;
      }
    }
  }
  if (!host_profile) host_profile = preferred;
  const HostBinding host{agent_id, host_profile};

  // The target: the first open thread that holds the session, else a new one.
  std::optional<WorkspaceThread> target;
  bool held_anywhere = false;
  for (const ThreadRecord* thread : threads) {
    if (!holds_session(*thread, agent_id, session_id)) continue;
    held_anywhere = true;
    if (thread->status != threads::ThreadStatus::Closed) {
      target = *thread;
      break;
    }
  }
  if (!target) {
    if (!held_anywhere) {
      auto listing = listed_sessions(agent_id, workspace->cwd);
      const auto entries = co_await std::move(listing);
      const bool listed = std::ranges::any_of(
          entries, [&](const auto& entry) { return entry.session_id == session_id; });
      if (!listed) {
        co_return std::unexpected(
            text_error("session '" + session_id + "' was not found for agent '" + agent_id +
                       "' in workspace " + text::path_display(workspace->cwd)));
      }
    }
    target = create_thread(workspace->workspace_id, std::nullopt, host);
  }

  auto appending = append_workspace_thread(*target);
  if (auto appended = co_await std::move(appending); !appended)
    co_return std::unexpected(std::move(appended.error()));
  std::vector<ThreadEvent> written;
  if (!same_host(target->host_binding, host)) {
    auto event = ThreadEvent::host_changed(target->thread_id, host);
    auto appended = co_await threads::store::append_event(thread_store_, event);
    if (!appended) {
      co_return std::unexpected(
          ManagerError{"append external session host binding", std::move(appended.error())});
    }
    publish_event();
    written.push_back(std::move(event));
  }
  if (!observed_under(*target, host, session_id)) {
    auto event =
        ThreadEvent::agent_session_observed(target->thread_id, agent_id, host_profile, session_id);
    auto appended = co_await threads::store::append_event(thread_store_, event);
    if (!appended)
      co_return std::unexpected(
          ManagerError{"append external session", std::move(appended.error())});
    publish_event();
    written.push_back(std::move(event));
  }
  guard.unlock();

  // A runtime that already runs the thread learns the records it did not write itself.
  if (!written.empty()) {
    auto registered = co_await runtime_registry_.get(target->thread_id);
    if (registered && *registered) {
      const ThreadRuntimeHandle runtime = **registered;
      for (auto& event : written) {
        auto emitting = runtime->emit_thread_event(std::move(event));
        (void)co_await std::move(emitting);
      }
    }
  }

  auto loaded = co_await load_thread(target->thread_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    co_return std::unexpected(text_error("thread " + target->thread_id.as_str() +
                                         " not found after external session attach"));
  }
  co_return std::move(**loaded);
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::open_external_session(const RouteKey& route, std::string agent_id,
                                        std::string session_reference, stdfs::path cwd,
                                        std::optional<std::string> profile_id) {
  auto binding = bind_external_session(std::move(agent_id), std::move(session_reference),
                                       std::move(cwd), std::move(profile_id));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  auto attachment = co_await find_route_attachment(route);
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  if (*attachment) {
    auto detached = co_await detach_route(route);
    if (!detached) co_return std::unexpected(std::move(detached.error()));
  }
  auto attached = co_await attach_route(route, bound->workspace_id, bound->thread_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  auto start = start_thread_runtime(std::move(*bound));
  co_return co_await std::move(start);
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::open_external_web_session(std::string agent_id, std::string session_reference,
                                            stdfs::path cwd,
                                            std::optional<std::string> profile_id) {
  auto binding = bind_external_session(std::move(agent_id), std::move(session_reference),
                                       std::move(cwd), std::move(profile_id));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto attached =
      co_await attach_route(web_route_key(bound->thread_id), bound->workspace_id, bound->thread_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  auto start = start_thread_runtime(std::move(*bound));
  co_return co_await std::move(start);
}

}  // namespace qb::workspace::manager
