#pragma once

// The tray menu's actions and its rebuilds. A click shows the window, launches an agent, opens the
// dashboard or the public tunnel in the browser, or quits. Page URLs carry the access token in
// the fragment ("#token="), never in the query. The menu is rebuilt whole on the events
// "launch-config-changed" and "onboarding-complete", on every tunnel change and when the UI
// language is set.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qb::desktop {
class App;
}

namespace qb::desktop::tray {

// The dashboard of the daemon on `port`: "http://127.0.0.1:<port>/qb/".
std::string dashboard_url(std::uint16_t port);

// `url` with "#token=" and the token of auth.json (read now) appended; unchanged when auth.json
// cannot be read.
std::string url_with_token(std::string_view url);

// The tunnel page of a public URL: its trailing "/" removed, "/qb/" appended.
std::string tunnel_page_url(std::string_view public_url);

// Runs the action of the clicked entry `id`; failures of launches are logged.
boost::asio::awaitable<void> handle_menu_event(App& app, std::string id, std::uint16_t port);

// Builds the menu and installs it on the tray icon; success without effect when there is none.
std::expected<void, std::string> rebuild_menu(const App& app);

// Registers the rebuilds on "launch-config-changed" and "onboarding-complete".
void listen_for_rebuilds(App& app);

// Rebuilds once, then on every tunnel change notice. A receiver that lagged behind rebuilds and
// keeps listening; the task ends when the broadcast closes or the tunnel manager is not managed.
boost::asio::awaitable<void> watch_tunnel_changes(const App& app);

}  // namespace qb::desktop::tray
