/*
 * Keeps the open popup as one optional value in the app and moves it between a menu, a list and a
 * detail page. The key handlers read its page, family, kind and row, and the row is held within
 * the current number of rows. Enter on a settings list changes the local choice first, then stores
 * it on the server and takes over the preferences that come back; a session pick goes to the chat
 * instead. Functions that wait set the popup up beforehand and look at it again afterwards, since
 * it may have been closed or its lists may have changed.
 */
#include "tui/app/popup.h"

#include <algorithm>

#include "core/text/unicode.h"
#include "tui/app/chat.h"

namespace qb::tui::app::popup {

namespace {

// The kind is the menu row the list was opened from, so these cases must keep the order of the
// menu rows.
std::size_t list_rows(const App& app, PopupFamily family, std::size_t kind) {
  if (family == PopupFamily::RuntimeStatus) {
    switch (kind) {
      case 0:
        return app.runtime.channels.size();
      case 1:
        return app.runtime.tunnels.size();
      case 2:
        return app.runtime.agent_runtimes.size();
      case 3:
        return app.runtime.sessions.size();
      default:
        return 0;
    }
  }
  switch (kind) {
    case kAgents:
      return app.catalog.agents.size();
    case kProfiles:
      // One row more than there are profiles: row 0 is "direct", so one profile gives two rows.
      // Sessions have a "new" row in the same way.
      return app.catalog.profiles.size() + 1;
    case kWorkspaces:
      return app.catalog.workspaces.size();
    case kSessions:
      return agent_launch_sessions(app).size() + 1;
    default:
      return 0;
  }
}

void open(App& app, PopupOrigin origin, PopupFamily family, PopupPage page, std::size_t kind) {
  app.popup = Popup{origin, family, page, kind, 0, 0};
}

// After a pick: a directly opened list closes, a list opened from the menu goes back to it.
void leave_list(App& app) {
  // The popup must be open here, as it is read without a check.
  if (app.popup->origin == PopupOrigin::Direct) {
    app.popup.reset();
    return;
  }
  // The kind doubles as the menu row: leaving the workspaces list returns to row 2.
  app.popup->row = app.popup->kind;
  app.popup->page = PopupPage::Menu;
  clamp_row(app);
}

// Sends the choice that select_row has already made. On failure that choice stays and the reason
// goes to the status.
boost::asio::awaitable<void> store(App& app, const client::ApiClient& api, std::size_t kind) {
  auto selection = apply_selection(app, kind);
  if (auto* error = std::get_if<std::string>(&selection)) {
    app.set_status(std::move(*error), StatusKind::Refresh);
    co_return;
  }
  auto* request = std::get_if<client::ApiRequest<client::LauncherPreferencesResponse>>(&selection);
  // There may be nothing to store, for example when no workspace is chosen.
  if (!request) co_return;
  auto answer = co_await api.fetch(std::move(*request));
  if (!answer) {
    app.set_status(answer.error().message(), StatusKind::Refresh);
    co_return;
  }
  app.catalog.preferences = std::move(*answer);
  app.clear_status(StatusKind::Refresh);
}

}  // namespace

std::string short_id(std::string_view text, std::size_t count) {
  // The count is in characters but substr cuts bytes, so it is converted first to avoid splitting
  // a character. The parameter does not hide the namespace text, because a name before :: is never
  // looked up as a variable.
  return std::string(text.substr(0, text::utf8_prefix_bytes(text, count)));
}

std::vector<const client::LaunchSessionInfo*> agent_launch_sessions(const App& app) {
  const auto agent = app.effective_agent();
  // The pointers lead into the catalog and hold only until its session list changes. With no agent
  // in effect all sessions are listed.
  std::vector<const client::LaunchSessionInfo*> out;
  for (const auto& session : app.catalog.launch_sessions) {
    if (!agent || session.agent_id == *agent) out.push_back(&session);
  }
  return out;
}

std::size_t row_count(const App& app) {
  if (!app.popup) return 0;
  const auto& p = *app.popup;
  switch (p.page) {
    case PopupPage::Menu:
      // The settings menu has four lists and the closing row kDone.
      return p.family == PopupFamily::RuntimeStatus ? 4 : 5;
    case PopupPage::List:
      return list_rows(app, p.family, p.kind);
    case PopupPage::Detail:
      return 0;
  }
  return 0;
}

void clamp_row(App& app) {
  if (!app.popup) return;
  const auto n = row_count(app);
  // An empty page is handled apart because n - 1 would wrap around. With 3 rows, row 4 becomes 2.
  app.popup->row = n == 0 ? 0 : std::min(app.popup->row, n - 1);
}

boost::asio::awaitable<void> open_status(App& app, const client::ApiClient& api) {
  open(app, PopupOrigin::Menu, PopupFamily::RuntimeStatus, PopupPage::Menu, 0);
  co_await app.load_runtime(api);
  // The popup may have been closed during the load; clamp_row then does nothing.
  clamp_row(app);
}

boost::asio::awaitable<void> open_settings(App& app, const client::ApiClient& api) {
  open(app, PopupOrigin::Menu, PopupFamily::Settings, PopupPage::Menu, 0);
  co_await app.refresh(api);
  clamp_row(app);
}

boost::asio::awaitable<void> open_picker(App& app, const client::ApiClient& api, std::size_t kind) {
  // The direct origin makes Esc and a finished pick close the popup, as there is no menu to return
  // to.
  open(app, PopupOrigin::Direct, PopupFamily::Settings, PopupPage::List, kind);
  co_await app.refresh(api);
  clamp_row(app);
}

void move_up(App& app) {
  if (!app.popup) return;
  const auto n = row_count(app);
  auto& row = app.popup->row;
  if (app.popup->page == PopupPage::Detail || n == 0) {
    row = 0;
  } else {
    // Row 0 wraps to the last row. The min handles a row left beyond a shorter list: row 7 of 3
    // gives 2.
    row = row == 0 ? n - 1 : std::min(row, n) - 1;
  }
}

void move_down(App& app) {
  if (!app.popup) return;
  const auto n = row_count(app);
  auto& row = app.popup->row;
  // The test for n == 0 must come first, since a remainder by zero is undefined. Row 4 of 5 goes
  // to 0.
  row = app.popup->page == PopupPage::Detail || n == 0 ? 0 : (row + 1) % n;
}

void back(App& app) {
  if (!app.popup) return;
  // This reference is dead once the popup is reset, so those branches return at once.
  auto& p = *app.popup;
  switch (p.page) {
    case PopupPage::Menu:
      app.popup.reset();
      return;
    case PopupPage::List:
      if (p.origin == PopupOrigin::Direct) {
        app.popup.reset();
        return;
      }
      p.page = PopupPage::Menu;
      p.row = p.kind;
      break;
    case PopupPage::Detail:
      p.page = PopupPage::List;
      p.row = p.detail_row;
      break;
  }
  clamp_row(app);
}

boost::asio::awaitable<void> activate(App& app, const client::ApiClient& api,
                                      const CommandSender& commands) {
  if (!app.popup) co_return;
  auto& p = *app.popup;
  if (p.page == PopupPage::Detail) co_return;
  if (p.page == PopupPage::Menu) {
    // Must be caught before the row is taken as a list kind, because kDone has no list.
    if (p.family == PopupFamily::Settings && p.row == kDone) {
      app.popup.reset();
      co_return;
    }
    p.kind = p.row;
    p.page = PopupPage::List;
    p.row = 0;
    clamp_row(app);
    co_return;
  }
  if (p.family == PopupFamily::RuntimeStatus) {
    if (row_count(app) == 0) co_return;
    // Saved before the row is zeroed, so that back() can return to the same entry.
    p.detail_row = p.row;
    p.page = PopupPage::Detail;
    p.row = 0;
    co_return;
  }
  const auto kind = p.kind;
  // Sessions come before the read-only check, so they can still be picked once the chat has
  // started.
  if (kind == kSessions) {
    pick_session(app, p.row, commands);
    app.popup.reset();
    co_return;
  }
  if (!app.context_editable()) {
    app.notice = "settings are read-only";
    co_return;
  }
  // Has to run before store, which builds its request from the selected values in the app.
  select_row(app, kind, p.row);
  co_await store(app, api, kind);
  // The popup may have been closed while the request ran.
  if (app.popup) leave_list(app);
}

void select_row(App& app, std::size_t kind, std::size_t row) {
  if (kind == kAgents) {
    if (row >= app.catalog.agents.size()) return;
    const auto& id = app.catalog.agents[row].id;
    // Profile, workspace and session belong to the previous agent, so they are dropped only when
    // the agent really changes.
    if (app.selected_agent != id) {
      app.selected_profile.reset();
      app.selected_workspace.reset();
      app.session_id.reset();
    }
    app.selected_agent = id;
    app.notice = "selected agent " + id;
  } else if (kind == kProfiles) {
    if (row == 0) {
      app.selected_profile.reset();
      app.session_id.reset();
      app.notice = "direct profile";
      return;
    }
    // Row 0 has returned above, so row - 1 cannot wrap; row 1 is profiles[0].
    if (row - 1 >= app.catalog.profiles.size()) return;
    const auto& profile = app.catalog.profiles[row - 1];
    app.selected_profile = profile.id;
    app.session_id.reset();
    app.notice = "selected profile " + profile.label;
  } else if (kind == kWorkspaces) {
    if (row >= app.catalog.workspaces.size()) return;
    app.selected_workspace = app.catalog.workspaces[row].path;
    app.session_id.reset();
    app.notice = "selected workspace " + *app.selected_workspace;
  }
}

Selection apply_selection(const App& app, std::size_t kind) {
  std::expected<client::ApiRequest<client::LauncherPreferencesResponse>, client::ApiError> built;
  if (kind == kAgents) {
    if (!app.selected_agent) return {};
    built = client::api::set_selected_agent_request(*app.selected_agent);
  } else if (kind == kProfiles) {
    auto agent = app.effective_agent();
    if (!agent) return std::string("select an agent before choosing a profile");
    // A missing profile is still sent, because "direct" is a choice of its own.
    built = client::api::set_agent_profile_request(std::move(*agent), app.selected_profile);
  } else if (kind == kWorkspaces) {
    // Tested before the agent, so that with no workspace chosen a missing agent is no error.
    if (!app.selected_workspace) return {};
    auto agent = app.effective_agent();
    if (!agent) return std::string("select an agent before choosing a workspace");
    built = client::api::set_agent_workspace_request(std::move(*agent), *app.selected_workspace);
  } else {
    return {};
  }
  if (!built) return built.error().message();
  return std::move(*built);
}

void pick_session(App& app, std::size_t row, const CommandSender& commands) {
  if (row == 0) return chat::start_new_session(app);
  const auto sessions = agent_launch_sessions(app);
  if (row - 1 >= sessions.size()) return;
  // Copied, because the pointer leads into the app's catalog and the calls below may change the
  // app.
  const auto session = *sessions[row - 1];
  app.selected_agent = session.agent_id;
  app.selected_workspace = session.workspace;
  app.session_id = session.session_id;
  // Cancels an earlier wish for a new session, which would otherwise go out with the next message.
  app.new_session_next = false;
  app.notice = "selected session " + session.short_id;
  chat::resume_session(app, session.session_id, &commands);
}

std::string settings_value(const App& app, std::size_t kind) {
  switch (kind) {
    case kAgents:
      return app.effective_agent().value_or("\u2014");
    case kProfiles:
      return app.effective_profile().value_or("direct");
    case kWorkspaces:
      return app.effective_workspace().value_or("\u2014");
    case kSessions:
      return app.session_id ? short_id(*app.session_id, 8) : "new";
    default:
      return {};
  }
}

bool is_current_row(const App& app, std::size_t kind, std::size_t row) {
  switch (kind) {
    case kAgents: {
      const auto agent = app.effective_agent();
      return row < app.catalog.agents.size() && agent && *agent == app.catalog.agents[row].id;
    }
    case kProfiles: {
      const auto profile = app.effective_profile();
      // Returning here also keeps row - 1 below from wrapping.
      if (row == 0) return !profile;
      return row - 1 < app.catalog.profiles.size() && profile &&
             *profile == app.catalog.profiles[row - 1].id;
    }
    case kWorkspaces: {
      const auto workspace = app.effective_workspace();
      return row < app.catalog.workspaces.size() && workspace &&
             *workspace == app.catalog.workspaces[row].path;
    }
    case kSessions: {
      if (row == 0) return !app.session_id;
      // Rows count within the agent's own sessions, as in pick_session, so a session of another
      // agent gets no mark.
      const auto sessions = agent_launch_sessions(app);
      return app.session_id && row - 1 < sessions.size() &&
             *app.session_id == sessions[row - 1]->session_id;
    }
    default:
      return false;
  }
}

}  // namespace qb::tui::app::popup
