#pragma once

// The popup's state machine: opening the runtime status and settings popups (with their load),
// Up, Down, Esc and Enter inside them, the settings picks stored in the launcher preferences,
// and the values and "current" marks the drawing shows.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tui/app/app.h"

namespace qb::tui::app::popup {

inline constexpr std::size_t kAgents = 0;
inline constexpr std::size_t kProfiles = 1;
inline constexpr std::size_t kWorkspaces = 2;
inline constexpr std::size_t kSessions = 3;
inline constexpr std::size_t kDone = 4;

boost::asio::awaitable<void> open_status(App& app, const client::ApiClient& api);
boost::asio::awaitable<void> open_settings(App& app, const client::ApiClient& api);
boost::asio::awaitable<void> open_picker(App& app, const client::ApiClient& api, std::size_t kind);

void move_up(App& app);
void move_down(App& app);
void back(App& app);
boost::asio::awaitable<void> activate(App& app, const client::ApiClient& api,
                                      const CommandSender& commands);

// The rows of the open popup's page (0 when none is open).
std::size_t row_count(const App& app);
void clamp_row(App& app);

void select_row(App& app, std::size_t kind, std::size_t row);
// What storing the pick needs: nothing, a request, or an error text for the status.
using Selection =
    std::variant<std::monostate, client::ApiRequest<client::LauncherPreferencesResponse>,
                 std::string>;
Selection apply_selection(const App& app, std::size_t kind);
void pick_session(App& app, std::size_t row, const CommandSender& commands);

std::string settings_value(const App& app, std::size_t kind);
bool is_current_row(const App& app, std::size_t kind, std::size_t row);
std::vector<const client::LaunchSessionInfo*> agent_launch_sessions(const App& app);

// The first `count` characters of `text` (all of it when shorter).
std::string short_id(std::string_view text, std::size_t count);

}  // namespace qb::tui::app::popup
