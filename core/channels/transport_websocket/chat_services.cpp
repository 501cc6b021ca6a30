/*
 * Loads the settings on the blocking pool and posts system texts to a chat route through the
 * plugin host. A failed load is logged and turned into an empty result, so callers test the
 * optional instead of catching.
 */
#include "core/channels/transport_websocket/chat_services.h"

#include <fmt/format.h>

#include <exception>

#include "core/log/log.h"
#include "core/rt/blocking.h"

namespace qb::channels::transport_websocket {

boost::asio::awaitable<std::optional<SettingsSnapshot>> load_settings_snapshot() {
  // Only exceptions derived from std::exception become none; anything else leaves the coroutine.
  try {
    auto [settings, prefs] =
        co_await rt::spawn_blocking([] { return agents::preferences::load_settings_with_prefs(); });
    co_return SettingsSnapshot{std::move(settings), std::move(prefs)};
  } catch (const std::exception& e) {
    log::write(log::Level::Error, kChatLogTarget, "web chat settings snapshot task failed",
               {{"error", e.what()}});
  }
  co_return std::nullopt;
}

void post_system_text(const ChatServices& services, const RouteKey& route, std::string text) {
  send_system_text(services.host, RouteTarget{route, std::nullopt}, std::move(text));
}

void post_failure(const ChatServices& services, const RouteKey& route, std::string_view text) {
  post_system_text(services, route, fmt::format("❌ {}", text));
}

}  // namespace qb::channels::transport_websocket
