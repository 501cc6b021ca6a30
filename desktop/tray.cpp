/*
 * Carries out tray clicks and keeps the tray's menu up to date. The entry ids are the contract
 * with the menu builder: handle_menu_event matches the fixed ones whole and takes agent and
 * profile ids out of the prefixed ones. Rebuilds reach rebuild_menu from two application events
 * and from the tunnel watcher, and each replaces the whole menu.
 */
#include "desktop/tray.h"

#include <fmt/format.h>

#include "core/auth/auth.h"
#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "desktop/app.h"
#include "desktop/launch.h"
#include "desktop/tray_menu.h"

namespace qb::desktop::tray {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillbay_desktop::tray";

void warn(const std::string& message) {
  log::write(log::Level::Warn, kTarget, message);
}

}  // namespace

std::string dashboard_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/qb/", port);
}

// A URL that already has a fragment is extended with "&": "/qb/" becomes "/qb/#token=T", and
// "/qb/#a=1" becomes "/qb/#a=1&token=T".
std::string url_with_token(std::string_view url) {
  const auto auth = auth::read_auth_file();
  if (!auth) return std::string(url);
  const char separator = url.find('#') == std::string_view::npos ? '#' : '&';
  return fmt::format("{}{}token={}", url, separator, auth->token);
}

std::string tunnel_page_url(std::string_view public_url) {
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  return std::string(public_url) + "/qb/";
}

// `id` is taken by value because the coroutine uses it after suspending; `app` must outlive it. An
// id that matches no branch does nothing.
asio::awaitable<void> handle_menu_event(App& app, std::string id, std::uint16_t port) {
  if (id == "quit") {
    app.request_exit(0);
  } else if (id == "show_window") {
    if (app.shell().has_main_window()) app.shell().show_main_window();
  } else if (id == "open_local") {
    // Making the URL reads the auth file, so it goes to a blocking worker instead of holding up
    // the event loop.
    auto make = [port] { return url_with_token(dashboard_url(port)); };
    auto url = co_await rt::spawn_blocking(std::move(make));
    (void)co_await app.open_url(std::move(url));
  } else if (id == "open_tunnel") {
    // Looked up at the click, since the tunnel may have gone after the menu was built; the click
    // then has no effect.
    auto tunnels = app.tunnels();
    if (!tunnels) co_return;
    auto public_url = tunnels->first_public_url();
    if (!public_url) co_return;
    auto make = [page = tunnel_page_url(*public_url)] { return url_with_token(page); };
    auto url = co_await rt::spawn_blocking(std::move(make));
    (void)co_await app.open_url(std::move(url));
  } else if (id == "launch_default") {
    auto launched = co_await launch::tray_launch_default();
    if (!launched) warn("[tray] failed to launch default agent: " + launched.error());
  } else if (id.starts_with("launch_direct:")) {
    auto launched = co_await launch::tray_launch_direct(id.substr(sizeof("launch_direct:") - 1));
    if (!launched)
      warn("[tray] failed to direct launch menu item '" + id + "': " + launched.error());
  } else if (id.starts_with("launch_profile:")) {
    // Split at the first colon: "launch_profile:p1:codex" gives profile "p1" and agent "codex". A
    // profile id therefore must not contain a colon, while an agent id could.
    const std::string rest = id.substr(sizeof("launch_profile:") - 1);
    const auto colon = rest.find(':');
    std::expected<void, std::string> launched;
    if (colon == std::string::npos) {
      launched = std::unexpected("invalid profile launch menu id: " + id);
    } else {
      launched =
          co_await launch::tray_launch_profile(rest.substr(0, colon), rest.substr(colon + 1));
    }
    if (!launched)
      warn("[tray] failed to launch profile menu item '" + id + "': " + launched.error());
  }
}

// The menu is built before the tray is looked for, so a build error is returned even without a
// tray.
std::expected<void, std::string> rebuild_menu(const App& app) {
  auto menu = build_menu(app);
  if (!menu) return std::unexpected(menu.error());
  if (!app.shell().has_tray()) return {};
  return app.shell().set_tray_menu(std::move(*menu));
}

// The callbacks keep a reference to `app`, which must outlive their registration.
void listen_for_rebuilds(App& app) {
  app.listen("launch-config-changed", [&app] {
    if (auto rebuilt = rebuild_menu(app); !rebuilt)
      warn("[tray] failed to rebuild launch menu: " + rebuilt.error());
  });
  app.listen("onboarding-complete", [&app] {
    if (auto rebuilt = rebuild_menu(app); !rebuilt)
      warn("[tray] failed to rebuild after onboarding: " + rebuilt.error());
  });
}

asio::awaitable<void> watch_tunnel_changes(const App& app) {
  auto tunnels = app.tunnels();
  if (!tunnels) co_return;
  // Subscribing before the first rebuild means a change during that rebuild still arrives as a
  // notice.
  auto changes = tunnels->subscribe();
  // The loop needs only the receiver, so the handle on the tunnels is not kept across its long
  // waits.
  tunnels.reset();
  for (;;) {
    // In the task itself (settings.json and the profile files are small): an aborted watcher
    // leaves no rebuild running behind it that could outlive the application.
    auto rebuilt = rebuild_menu(app);
    if (!rebuilt) warn("[tray] failed to rebuild after tunnel change: " + rebuilt.error());
    auto change = co_await changes.recv();
    // A lagged receiver lost notices but not its place: the rebuild shows the state as it is now.
    if (!change && !change.error().is_lagged()) co_return;
  }
}

}  // namespace qb::desktop::tray
