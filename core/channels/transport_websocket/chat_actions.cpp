/*
 * Carries out what a web chat client asks of a route: answering a permission request, starting or
 * switching its agent host, choosing its agent and submitting a prompt. Failures travel two ways.
 * Those from services.web are returned as a ChatError, while failures to open, start or switch a
 * runtime are posted to the route as text, after which the coroutine returns normally; a
 * successful result therefore does not prove that the action took place. Services and routes are
 * taken by reference and must outlive the awaited call.
 */
#include "core/channels/transport_websocket/chat_actions.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/key_pair.h"
#include "core/channels/prompt_attachments.h"
#include "core/channels/transport_websocket/ws_chat.h"
#include "core/log/log.h"
#include "core/plugins/plugin_host.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::channels::transport_websocket {

using json::Json;

boost::asio::awaitable<ChatResult<void>> respond_permission(const WebChannelManager& manager,
                                                            const PluginHost& host,
                                                            const RouteKey& route,
                                                            std::string request_id,
                                                            PermissionAnswer answer) {
  // The pending request is taken before the host is asked, so an answer to a request that is not
  // pending never reaches the host. The id is passed as an lvalue here because the host call below
  // still needs it.
  auto taken = owned(co_await manager.take_permission_request(route, request_id));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken)
    co_return std::unexpected(
        ChatError{ChatError::Kind::PermissionNotPending, std::string(kPermissionNotPending)});
  HostReply reply = co_await host.resolve_permission(std::move(request_id),
                                                     route.channel_instance_id, std::move(answer));
  if (!reply) {
    // The host reports errors as plain text, so a shutdown can be told from a refusal only by
    // comparing with the two texts generated for the host's owner name. Any other text is passed
    // on as the reason for a refusal.
    const rt::OwnerTexts gone = rt::OwnerTexts::named(plugins::kPluginHostOwner);
    if (reply.error() == gone.outlive || reply.error() == gone.reply)
      co_return std::unexpected(
          ChatError{ChatError::Kind::PluginHostShutDown, std::string(kPluginHostShutDown)});
    co_return std::unexpected(
        ChatError{ChatError::Kind::PermissionRefused, std::move(reply.error())});
  }
  co_return ChatResult<void>{};
}

// Three outcomes: an error when the route's agent could not be recorded, an empty optional when
// opening or starting failed and the route has already been told, and otherwise the start outcome.
// A caller should not post the failure again for the empty case.
boost::asio::awaitable<ChatResult<std::optional<prompt::handler::HostStartOutcome>>>
start_route_host(const ChatServices& services, const RouteKey& route,
                 std::optional<SubscriberSender> capture) {
  auto runtime = co_await services.workspaces->open_route(route);
  if (!runtime) {
    post_failure(services, route, runtime.error().chained());
    co_return std::nullopt;
  }
  // The session the start announces binds the route only once the route has its agent.
  if (std::string agent = (*runtime)->status().agent_id; !agent.empty()) {
    auto recorded = owned(co_await services.web.set_route_agent(route, std::move(agent)));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  prompt::handler::HostStartRequest request{
      .manager = services.workspaces,
      .runtime = std::move(*runtime),
      .channels = services.host,
      .route = RouteTarget{route, std::nullopt},
      .cancel = std::nullopt,
      .capture = std::move(capture),
  };
  auto started = co_await prompt::handler::start_host_runtime(std::move(request));
  if (!started) {
    post_failure(services, route, started.error().text);
    co_return std::nullopt;
  }
  co_return *started;
}

// Maps the accepted spellings of a mode to one canonical name. Surrounding whitespace is ignored
// but case counts: " accept-edits " gives "acceptEdits", while "Plan" gives nothing.
std::optional<std::string> normalize_permission_mode(std::string_view text) {
  struct Spelling {
    std::string_view form;
    std::string_view mode;
  };
  // Keep the array size equal to the number of rows. A larger size would add rows with an empty
  // form, and blank input would then match one and return an empty mode.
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

void reply_mode(const ChatServices& services, const RouteKey& route, std::string_view mode) {
  // No mode is changed either way; the route only gets a text. A known spelling is echoed in
  // canonical form ("accept" shows as `acceptEdits`), an unknown one exactly as typed.
  if (std::optional<std::string> canonical = normalize_permission_mode(mode)) {
    post_system_text(
        services, route,
        fmt::format("Session mode `{}` is no longer a route-level setting; switch host/profile "
                    "instead.",
                    *canonical));
    return;
  }
  post_system_text(services, route,
                   fmt::format("❌ Unknown mode `{}`. Valid: default, plan, acceptEdits, "
                               "bypassPermissions, dontAsk.",
                               mode));
}

boost::asio::awaitable<std::optional<std::string>> resolve_agent(
    const ChatServices& services, const RouteKey& route, std::optional<std::string> requested) {
  std::optional<std::string> host_agent;
  // A failure to open the route is not reported here; it only means there is no host agent to fall
  // back on.
  if (auto runtime = co_await services.workspaces->open_route(route)) {
    std::string agent = (*runtime)->status().agent_id;
    if (!agent.empty()) host_agent = std::move(agent);
  }
  std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
  // Without a snapshot there is no result, even when an agent was requested.
  if (!snapshot) co_return std::nullopt;
  // The requested agent wins over the one the runtime reports, which wins over the preferences. A
  // requested empty string still counts as a request and goes on to the canonical lookup.
  std::string candidate =
      requested    ? *requested
      : host_agent ? *host_agent
                   : agents::preferences::resolve_agent_id(snapshot->prefs, snapshot->settings);
  auto canonical = resources::canonical_agent_id(candidate);
  if (!canonical) {
    // The failure goes to the log only; nothing is posted to the route, and the caller sees just
    // an empty result.
    log::write(log::Level::Warn, kChatLogTarget, "web chat agent resolution failed",
               {{"route", key_pair::to_string(route)},
                {"agent", candidate},
                {"error", canonical.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*canonical);
}

boost::asio::awaitable<ChatResult<void>> dispatch_inbound(const ChatServices& services,
                                                          const RouteKey& route,
                                                          std::optional<std::string> requested) {
  std::optional<std::string> agent = co_await resolve_agent(services, route, std::move(requested));
  // An unresolved agent counts as success and leaves the route's recorded agent as it was.
  if (!agent) co_return ChatResult<void>{};
  co_return owned(co_await services.web.set_route_agent(route, std::move(*agent)));
}

boost::asio::awaitable<ChatResult<void>> switch_host(const ChatServices& services,
                                                     const RouteKey& route,
                                                     const WebInput::Message& message) {
  const std::optional<std::string>& agent = message.message.agent;
  // A switch needs both an agent and a profile; a message lacking either is accepted without doing
  // anything.
  if (!agent || !message.profile_id) co_return ChatResult<void>{};
  auto canonical = resources::canonical_agent_id(*agent);
  if (!canonical) {
    post_system_text(services, route, fmt::format("❌ Unknown agent `{}`.", *agent));
    co_return ChatResult<void>{};
  }
  const std::string& id = *canonical;
  const auto& workspaces = services.workspaces;
  auto runtime = co_await workspaces->runtime_for_route(route);
  if (!runtime) {
    post_failure(services, route, runtime.error().chained());
    co_return ChatResult<void>{};
  }
  // The lookup can succeed and still hold no runtime, hence the two levels of dereference. With
  // the same agent the runtime is kept: its turn is cancelled and only the profile changes. With
  // another agent, or no runtime, a new thread is started that is bound to the requested agent and
  // profile.
  if (*runtime && (**runtime)->status().agent_id == id) {
    const auto& handle = **runtime;
    handle->cancel_turn();
    auto changed = co_await handle->switch_profile(id, message.profile_id);
    if (!changed) {
      post_failure(services, route, changed.error().text);
      co_return ChatResult<void>{};
    }
  } else {
    workspace::threads::HostBinding host{id, message.profile_id};
    auto started = co_await workspaces->start_general_route_thread(route, std::move(host));
    if (!started) {
      post_failure(services, route, started.error().chained());
      co_return ChatResult<void>{};
    }
  }
  // Reached only after the switch or start succeeded, so a failed attempt does not record the new
  // agent for the route.
  co_return owned(co_await services.web.set_route_agent(route, id));
}

boost::asio::awaitable<ChatResult<void>> submit_prompt(const ChatServices& services,
                                                       const WebChannelMessage& message,
                                                       bool session_switch) {
  ChannelInput input = message.to_channel_input();
  std::vector<Json> blocks;
  if (input.attachments.empty()) {
    // No file to resolve: the text block is built here instead of on the blocking pool.
    blocks = ws_chat::to_content_blocks(input, {});
  } else {
    // A file:// attachment may name a file of the attachment cache or of the route's workspace.
    std::optional<std::filesystem::path> workspace;
    // With a failed lookup or no runtime, the workspace stays unset and the roots are built
    // without it.
    if (auto runtime = co_await services.workspaces->runtime_for_route(message.route);
        runtime && *runtime)
      workspace = (**runtime)->status().cwd;
    auto roots = prompt::AttachmentRoots::of_data_dir(std::move(workspace));
    // Copies: the blocking work outlives this coroutine when the connection ends meanwhile. (A
    // named callable: g++ 12 destroys a capturing temporary twice inside an awaited call.)
    auto build = [input, roots = std::move(roots)] {
      return ws_chat::to_content_blocks(input, roots);
    };
    blocks = co_await rt::spawn_blocking(std::move(build));
  }
  // The input is moved only now, after the blocks have been built from it or from the copy held by
  // the callable.
  auto submitted =
      owned(co_await services.web.submit(std::move(input), std::move(blocks), session_switch));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // The value that submit returns is dropped; callers learn only whether it succeeded.
  co_return ChatResult<void>{};
}

}  // namespace qb::channels::transport_websocket
