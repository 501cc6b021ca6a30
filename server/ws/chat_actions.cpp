/*
 * Carries out the actions of a chat connection on its route: system replies, choosing the agent,
 * switching the host, ending a resume and submitting prompts. The actions work through the
 * connection's workspace manager, which holds the route's runtime, and its web channel, which
 * holds the route's agent. A failed host switch is told to the client as a system text, while a
 * failed agent resolution is only logged. Loading settings and resolving attachments run on the
 * blocking pool.
 */
#include "server/ws/chat_actions.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/key_pair.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt_attachments.h"
#include "core/channels/transport_websocket/ws_chat.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"

namespace qb::server::ws::chat {

using json::Json;

// An exception from the load is logged and becomes none, which makes resolve_agent give up as
// well.
boost::asio::awaitable<std::optional<SettingsSnapshot>> load_settings_snapshot() {
  try {
    auto [settings, prefs] =
        co_await rt::spawn_blocking([] { return agents::preferences::load_settings_with_prefs(); });
    co_return SettingsSnapshot{std::move(settings), std::move(prefs)};
  } catch (const std::exception& e) {
    log::write(log::Level::Error, kLogTarget, "web chat settings snapshot task failed",
               {{"error", e.what()}});
  }
  co_return std::nullopt;
}

void post_system_text(const ChatServices& connection, const RouteKey& route, std::string text) {
  channels::send_system_text(connection.host(), channels::RouteTarget{route, std::nullopt},
                             std::move(text));
}

void post_failure(const ChatServices& connection, const RouteKey& route, std::string_view text) {
  post_system_text(connection, route, fmt::format("❌ {}", text));
}

// Matching is exact apart from outer whitespace: " accept-edits " gives "acceptEdits", but
// "acceptedits" gives none because that form is not listed.
std::optional<std::string> normalize_permission_mode(std::string_view text) {
  struct Spelling {
    std::string_view form;
    std::string_view mode;
  };
  // The size must equal the number of entries. A spare one would have an empty form, and blank
  // input would then match it and return an empty mode.
  static constexpr std::array<Spelling, 14> kForms{{
      {"default", "default"},
      {"plan", "plan"},
      {"accept", "acceptEdits"},
      {"acceptEdits", "acceptEdits"},
      {"accept_edits", "acceptEdits"},
      {"accept-edits", "acceptEdits"},
      {"bypass", "bypassPermissions"},
      {"bypassPermissions", "bypassPermissions"},
      {"bypass_permissions", "bypassPermissions"},
      {"bypass-permissions", "bypassPermissions"},
      {"dontAsk", "dontAsk"},
      {"dontask", "dontAsk"},
      {"dont_ask", "dontAsk"},
      {"dont-ask", "dontAsk"},
  }};
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  for (const Spelling& s : kForms)
    if (s.form == trimmed) return std::string(s.mode);
  return std::nullopt;
}

// Changes no setting. A known mode is echoed in its canonical spelling, an unknown one as it was
// sent.
void reply_mode(const ChatServices& connection, const RouteKey& route, std::string_view mode) {
  if (std::optional<std::string> canonical = normalize_permission_mode(mode)) {
    post_system_text(
        connection, route,
        fmt::format("Session mode `{}` is no longer a route-level setting; switch host/profile "
                    "instead.",
                    *canonical));
    return;
  }
  post_system_text(connection, route,
                   fmt::format("❌ Unknown mode `{}`. Valid: default, plan, acceptEdits, "
                               "bypassPermissions, dontAsk.",
                               mode));
}

boost::asio::awaitable<void> stop_resume_task(ChatConnection& connection) {
  if (!connection.resume_task) co_return;
  // The handle is taken out and the member cleared before the first wait, so a second call made
  // meanwhile finds no task and returns. The reset is needed because a moved-from optional still
  // counts as set.
  rt::JoinHandle<void> task = std::move(*connection.resume_task);
  connection.resume_task.reset();
  // A task that already ended is merely joined; the route keeps whatever the resume gave it, with
  // no detach or reset.
  if (task.is_finished()) {
    (void)co_await task.join();
    co_return;
  }
  // The aborted task is joined first, so that nothing it had in flight binds the route again
  // after the reset below.
  task.abort();
  (void)co_await rt::with_timeout(kResumeUnwindLimit, task.join());
  (void)co_await connection.workspaces()->detach_route(connection.route);
  // Also reached when the join ran into its time limit, because that result is discarded: a slow
  // unwind delays the reset but does not skip it.
  must(co_await connection.web().reset_route(connection.route));
}

// The first source present wins: the requested agent, then the one of the route's runtime, then
// the preferences. If the winner is not a known agent the result is none; the next source is not
// tried.
boost::asio::awaitable<std::optional<std::string>> resolve_agent(
    const ChatServices& connection, const RouteKey& route, std::optional<std::string> requested) {
  std::optional<std::string> host_agent;
  // A route that cannot be opened, or whose runtime reports an empty agent id, simply leaves this
  // source out.
  if (auto runtime = co_await connection.workspaces()->open_route(route)) {
    std::string agent = (*runtime)->status().agent_id;
    if (!agent.empty()) host_agent = std::move(agent);
  }
  // Loaded even when an agent was requested, so a failed load yields none in that case too.
  std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
  if (!snapshot) co_return std::nullopt;
  std::string candidate =
      requested    ? *requested
      : host_agent ? *host_agent
                   : agents::preferences::resolve_agent_id(snapshot->prefs, snapshot->settings);
  auto canonical = resources::canonical_agent_id(candidate);
  if (!canonical) {
    log::write(log::Level::Warn, kLogTarget, "web chat agent resolution failed",
               {{"route", channels::key_pair::to_string(route)},
                {"agent", candidate},
                {"error", canonical.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*canonical);
}

// When no agent can be resolved, the agent stored for the route stays as it was.
boost::asio::awaitable<void> dispatch_inbound(const ChatServices& connection, const RouteKey& route,
                                              std::optional<std::string> requested) {
  std::optional<std::string> agent =
      co_await resolve_agent(connection, route, std::move(requested));
  if (agent) must(co_await connection.web().set_route_agent(route, std::move(*agent)));
}

// Both an agent and a profile are required; with either missing nothing happens. If the route
// already runs the wanted agent, its profile is switched in place; with another agent or no
// runtime, a new thread is started.
boost::asio::awaitable<void> switch_host(const ChatServices& connection, const RouteKey& route,
                                         const WebInput::Message& message) {
  const std::optional<std::string>& agent = message.message.agent;
  if (!agent || !message.profile_id) co_return;
  auto canonical = resources::canonical_agent_id(*agent);
  if (!canonical) {
    post_system_text(connection, route, fmt::format("❌ Unknown agent `{}`.", *agent));
    co_return;
  }
  const std::string& id = *canonical;
  const auto& workspaces = connection.workspaces();
  auto runtime = co_await workspaces->runtime_for_route(route);
  // The lookup has two levels: the outer one is a failure, the inner one may be empty because the
  // route has no runtime, which is not an error.
  if (!runtime) {
    post_failure(connection, route, runtime.error().chained());
    co_return;
  }
  if (*runtime && (**runtime)->status().agent_id == id) {
    const auto& handle = **runtime;
    // The running turn is cancelled before the profile changes under it.
    handle->cancel_turn();
    auto changed = co_await handle->switch_profile(id, message.profile_id);
    if (!changed) {
      post_failure(connection, route, changed.error().text);
      co_return;
    }
  } else {
    workspace::threads::HostBinding host{id, message.profile_id};
    auto started = co_await workspaces->start_general_route_thread(route, std::move(host));
    if (!started) {
      post_failure(connection, route, started.error().chained());
      co_return;
    }
  }
  // Both branches return on failure, so the stored agent changes only after the switch or the
  // start succeeded.
  must(co_await connection.web().set_route_agent(route, id));
}

boost::asio::awaitable<void> submit_prompt(const ChatServices& connection,
                                           const WebChannelMessage& message, bool session_switch) {
  channels::ChannelInput input = message.to_channel_input();
  std::vector<Json> blocks;
  if (input.attachments.empty()) {
    // No file to resolve: the text block is built here instead of on the blocking pool.
    blocks = channels::transport_websocket::ws_chat::to_content_blocks(input, {});
  } else {
    // A file:// attachment may name a file of the attachment cache or of the route's workspace.
    std::optional<std::filesystem::path> workspace;
    // A failed lookup or a route without a runtime does not stop the prompt; the attachment roots
    // are then built without a workspace.
    if (auto runtime = co_await connection.workspaces()->runtime_for_route(message.route);
        runtime && *runtime)
      workspace = (**runtime)->status().cwd;
    auto roots = channels::prompt::AttachmentRoots::of_data_dir(std::move(workspace));
    // Copies: the blocking work outlives this coroutine when the connection ends meanwhile. (A
    // named callable: g++ 12 destroys a capturing temporary twice inside an awaited call.)
    auto build = [input, roots = std::move(roots)] {
      return channels::transport_websocket::ws_chat::to_content_blocks(input, roots);
    };
    // The job works on its own copy of the input, which leaves the original free to be moved into
    // the submit below.
    blocks = co_await rt::spawn_blocking(std::move(build));
  }
  (void)must(co_await connection.web().submit(std::move(input), std::move(blocks), session_switch));
}

}  // namespace qb::server::ws::chat
