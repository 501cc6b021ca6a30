/*
 * Holds the state changes behind the dashboard: loading server data, applying live runtime
 * updates, and handling reconnects, quitting, scrolling and the user's picks. Loads await their
 * replies and store the result only on success, so a failure keeps the earlier data and at most
 * sets the status line. Each status carries the kind of its source, and a later success removes
 * just a message of its own kind. The effective picks are worked out on demand from explicit
 * choices first and loaded preferences second.
 */
#include "tui/app/app.h"

#include <utility>
#include <variant>

#include "core/util/overloaded.h"
#include "tui/app/chat.h"
#include "tui/app/popup.h"

namespace qb::tui::app {

namespace {

constexpr std::chrono::seconds kQuitWindow{2};

}  // namespace

// Keeps just the sending half; receivers come later from subscribe_reconnect. The counter starts
// at 0.
App::App() : reconnect_signal(rt::watch_channel<std::uint64_t>(0).first) {}

// A failed fetch leaves the catalog as it was.
boost::asio::awaitable<void> App::load_preferences(const client::ApiClient& api) {
  auto request = client::api::launcher_preferences_request();
  auto preferences = co_await api.fetch(std::move(request));
  if (!preferences) co_return;  // silent at start
  catalog.preferences = std::move(*preferences);
  clear_status(StatusKind::Refresh);
}

// Fetches one part after another and stops at the first failure. The catalog is replaced in a
// single step at the end, so it never mixes old and new parts.
boost::asio::awaitable<void> App::refresh(const client::ApiClient& api) {
  auto fail = [&](const client::TransportError& error) {
    set_status(error.message(), StatusKind::Refresh);
  };
  auto preferences_request = client::api::launcher_preferences_request();
  auto preferences = co_await api.fetch(std::move(preferences_request));
  if (!preferences) co_return fail(preferences.error());
  auto agents_request = client::api::agents_request();
  auto agents = co_await api.fetch(std::move(agents_request));
  if (!agents) co_return fail(agents.error());
  auto profiles_request = client::api::model_profiles_request();
  auto profiles = co_await api.fetch(std::move(profiles_request));
  if (!profiles) co_return fail(profiles.error());
  auto workspaces_request = client::api::workspaces_request();
  auto workspaces = co_await api.fetch(std::move(workspaces_request));
  if (!workspaces) co_return fail(workspaces.error());

  // Copied, not moved, because the preferences go into the catalog below. With no enabled agents
  // listed, all known agents are used.
  std::vector<std::string> agent_ids = preferences->enabled_agents;
  if (agent_ids.empty()) {
    for (const auto& agent : agents->agents) agent_ids.push_back(agent.id);
  }
  std::vector<std::string> paths;
  for (const auto& workspace : workspaces->workspaces) paths.push_back(workspace.path);
  std::vector<client::LaunchSessionInfo> sessions;
  // Without any agent there is nothing to ask for, and the session list becomes empty.
  if (!agent_ids.empty()) {
    auto request =
        client::api::launch_sessions_request(std::move(agent_ids), std::move(paths), false, 50);
    // Building the request can fail before anything is sent; that error is wrapped so it is
    // reported like a failed fetch.
    if (!request) co_return fail(client::TransportError::client(std::move(request.error())));
    auto listed = co_await api.fetch(std::move(*request));
    if (!listed) co_return fail(listed.error());
    sessions = std::move(*listed);
  }
  catalog = CatalogSnapshot{std::move(agents->agents), std::move(*profiles),
                            std::move(workspaces->workspaces), std::move(sessions),
                            std::move(*preferences)};
  clear_status(StatusKind::Refresh);
}

boost::asio::awaitable<void> App::load_runtime(const client::ApiClient& api) {
  auto snapshot = co_await client::load_runtime(api);
  if (!snapshot) {
    set_status(snapshot.error().message(), StatusKind::Runtime);
    co_return;
  }
  runtime = RuntimeLists{std::move(snapshot->channels), std::move(snapshot->tunnels),
                         std::move(snapshot->agents), std::move(snapshot->sessions),
                         std::move(snapshot->service)};
  clear_status(StatusKind::Runtime);
}

// Takes the update by value so the handlers can move its list out. Each handler replaces one list
// and clears the status of that stream alone.
void App::apply_runtime_update(client::RuntimeUpdate update) {
  std::visit(util::Overloaded{
                 [&](std::vector<client::ChannelRuntime>& list) {
                   runtime.channels = std::move(list);
                   clear_status(StatusKind::Channels);
                 },
                 [&](std::vector<client::TunnelRuntime>& list) {
                   runtime.tunnels = std::move(list);
                   clear_status(StatusKind::Tunnels);
                 },
                 [&](std::vector<client::AgentRuntime>& list) {
                   runtime.agent_runtimes = std::move(list);
                   clear_status(StatusKind::AgentRuntimes);
                 },
                 [&](std::vector<client::SessionListItem>& list) {
                   runtime.sessions = std::move(list);
                   clear_status(StatusKind::Sessions);
                 },
                 [&](client::RuntimeError& error) {
                   // The cast ties the stream numbers to the StatusKind values, so neither side
                   // can be renumbered alone. The list already held stays in place.
                   set_status(std::move(error.message), static_cast<StatusKind>(error.stream));
                 },
             },
             update.value);
  // Moving a list out does not change which alternative the variant holds, so this test still
  // works after the visit. Errors do not count as an update time.
  if (!std::holds_alternative<client::RuntimeError>(update.value)) {
    runtime_updated_at = std::chrono::steady_clock::now();
    // The new list may be shorter than the one the popup's selected row was chosen from.
    popup::clamp_row(*this);
  }
}

void App::handle_socket_event(client::ChatSocketEvent event, const CommandSender* commands) {
  chat::handle_socket_event(*this, std::move(event), commands);
}

void App::reconnect() {
  unreachable = false;
  // Adding one gives subscribers a value that differs from the last, however often the user
  // reconnects.
  reconnect_signal.send(reconnect_signal.borrow() + 1);
  clear_status(StatusKind::Chat);
  connection_text = "reconnecting";
  notice = "reconnecting";
  push_line("Reconnecting to the daemon...");
  // Returns to the newest line so the message just added is in view.
  scroll = 0;
}

bool App::ctrl_c(Clock::time_point now) {
  // Exactly 2 s still counts: presses at 0 s and 2 s quit, while one at 2.1 s arms again. A time
  // before the first press also arms again.
  if (quit_armed_at && now >= *quit_armed_at && now - *quit_armed_at <= kQuitWindow) {
    quit_armed_at.reset();
    return true;
  }
  quit_armed_at = now;
  // Reset directly, since clear_status would keep a message from another source.
  status.reset();
  status_kind = StatusKind::None;
  notice.reset();
  return false;
}

void App::expire_quit(Clock::time_point now) {
  // The exact opposite of the test in ctrl_c, so a press that could still quit is not disarmed
  // early.
  if (quit_armed_at && (now < *quit_armed_at || now - *quit_armed_at > kQuitWindow)) {
    quit_armed_at.reset();
  }
}

void App::scroll_by(std::int64_t delta) {
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    // Compares against the room left before adding, because the unsigned sum would wrap around to
    // a small number.
    scroll = scroll > UINT64_MAX - up ? UINT64_MAX : scroll + up;
  } else {
    // Adding one before negating keeps the smallest int64 value from overflowing. For -3 this is 2
    // + 1 = 3.
    const auto down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    scroll = scroll < down ? 0 : scroll - down;
  }
}

// Stored as a Notice, a kind that does not stop the context from being editable.
void App::push_line(std::string text) {
  transcript.push_back({TranscriptKind::Notice, std::move(text), std::nullopt});
}

void App::finish_permission(std::string text) {
  chat.clear_pending_permission();
  notice = std::move(text);
}

void App::set_status(std::string text, StatusKind kind) {
  status = std::move(text);
  status_kind = kind;
}

void App::clear_status(StatusKind kind) {
  // A channel error thus survives a successful refresh. With no status set, the kind is still put
  // back to None.
  if (!status || status_kind == kind) {
    status.reset();
    status_kind = StatusKind::None;
  }
}

// The pointer leads into the catalog, so it must not be kept across a load that replaces the
// preferences.
const client::LauncherAgentPreferenceSummary* App::agent_preference() const {
  if (!catalog.preferences) return nullptr;
  auto agent = effective_agent();
  if (!agent) return nullptr;
  const auto& prefs = catalog.preferences->agent_preferences;
  auto it = prefs.find(*agent);
  return it == prefs.end() ? nullptr : &it->second;
}

std::optional<std::string> App::effective_agent() const {
  if (selected_agent) return selected_agent;
  if (catalog.preferences) return catalog.preferences->selected_agent;
  return std::nullopt;
}

// The order is the explicit pick, the agent's own preference, then the general default. Without a
// known agent, only an explicit pick counts.
std::optional<std::string> App::effective_profile() const {
  if (selected_profile) return selected_profile;
  if (!catalog.preferences || !effective_agent()) return std::nullopt;
  if (const auto* pref = agent_preference(); pref && pref->profile_id) return pref->profile_id;
  return catalog.preferences->default_profile_id;
}

// Unlike the profile, the workspace has no general default to fall back on.
std::optional<std::string> App::effective_workspace() const {
  if (selected_workspace) return selected_workspace;
  if (const auto* pref = agent_preference()) return pref->workspace;
  return std::nullopt;
}

bool App::context_editable() const {
  if (chat_started || session_id || chat.session_id || chat.turn_active) return false;
  for (const auto& entry : transcript) {
    // Notices are the dashboard's own lines; any other entry means a conversation is already
    // there.
    if (entry.kind != TranscriptKind::Notice) return false;
  }
  return true;
}

// Without a launch target nothing changes. With one, all picks are overwritten, so a missing
// profile or workspace clears the earlier pick.
void App::apply_launch_context(const LaunchContext& context) {
  if (!context.launch_target) return;
  selected_agent = context.launch_target;
  selected_profile = context.profile_id;
  selected_workspace = context.workspace;
  session_id = context.session_id;
  // No session id in the context means the next chat is to open a new session.
  new_session_next = !context.session_id;
}

}  // namespace qb::tui::app
