/*
 * Picks a port for each of two extra listeners, binds them, and later attaches, detaches and
 * closes them. Binding goes pages first, then proxy, and gives the caller both or an error.
 * Nothing is remembered here between calls: the caller keeps the returned PreviewListeners and
 * passes it to the later steps. Those steps read the real ports from the listeners, since a bind
 * may have ended on another port than the preferred one.
 */
#include "server/daemon/preview_listeners.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/log/log.h"
#include "server/preview/router.h"
#include "server/preview/server_select.h"
#include "server/preview/site.h"

namespace qb::server::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "server";

asio::awaitable<std::expected<std::shared_ptr<web_server::Listener>, std::string>> bind_one(
    asio::any_io_executor ex, std::uint16_t port, std::string_view what) {
  auto bound = co_await web_server::Listener::bind(ex, port, 1);
  // A failed bind on a fixed port gets a second try on port 0, where the system picks. When the
  // first try was already port 0, a retry would ask for the same thing, so its error stands.
  if (!bound && port != 0) {
    log::write(log::Level::Info, kTarget, fmt::format("{} port is taken; using a free port", what),
               {{"port", std::to_string(port)}});
    bound = co_await web_server::Listener::bind(ex, 0, 1);
  }
  if (!bound) co_return std::unexpected(fmt::format("{}: {}", what, bound.error()));
  co_return *bound;
}

// One line on standard output, like the daemon's own address.
void announce(std::string_view what, std::uint16_t port) {
  // A string_view need not end in a null character, so its length goes along as the precision.
  std::printf("[Quillbay] %.*s: http://127.0.0.1:%u/\n", static_cast<int>(what.size()), what.data(),
              static_cast<unsigned>(port));
  // Standard output to a pipe or file is buffered in blocks; without the flush a reader would not
  // see the address yet.
  std::fflush(stdout);
}

}  // namespace

std::uint16_t preferred_preview_port(std::uint16_t daemon_port, bool free_daemon_port,
                                     std::uint16_t offset, std::optional<std::uint16_t> setting) {
  // A setting wins even when the daemon's own port was picked freely.
  if (setting) return *setting;
  if (free_daemon_port) return 0;
  const unsigned port = unsigned{daemon_port} + offset;
  // The sum is made in unsigned so that it cannot wrap: 65535 + 1 gives 65536 and thus 0, a free
  // port, while 41234 + 2 gives 41236.
  return port > std::numeric_limits<std::uint16_t>::max() ? 0 : static_cast<std::uint16_t>(port);
}

asio::awaitable<std::expected<PreviewListeners, std::string>> bind_preview_listeners(
    asio::any_io_executor ex, std::uint16_t daemon_port, bool free_daemon_port,
    config::PreviewListenerSettings settings) {
  PreviewListeners out;
  auto pages = co_await bind_one(
      ex, preferred_preview_port(daemon_port, free_daemon_port, 1, settings.pages_port),
      "preview pages");
  if (!pages) co_return std::unexpected(pages.error());
  out.pages = std::move(*pages);
  auto proxy = co_await bind_one(
      ex, preferred_preview_port(daemon_port, free_daemon_port, 2, settings.proxy_port),
      "preview proxy");
  if (!proxy) {
    // The caller gets only the error and never sees the pages listener, so it is closed here.
    out.pages->close();
    co_return std::unexpected(proxy.error());
  }
  out.proxy = std::move(*proxy);
  announce("Preview pages", out.pages->port());
  announce("Preview proxy", out.proxy->port());
  co_return out;
}

void attach_preview_routes(const PreviewListeners& listeners, std::uint16_t daemon_port,
                           const web_server::WebServerState& state,
                           const web_server::AuthState& tokens) {
  if (!listeners.pages || !listeners.proxy) return;
  preview::PreviewSite site;
  site.state = state;
  site.tokens = tokens;
  // The origins carry the ports actually bound, and both routers are built from this same site.
  site.origins = {daemon_port, listeners.pages->port(), listeners.proxy->port()};
  site.pages = preview::standard_pages();
  listeners.pages->attach(preview::make_pages_router(site));
  listeners.proxy->attach(preview::make_proxy_router(
      site, preview::dev_server_forwarder(std::make_shared<preview::proxy::PreviewProxy>())));
}

asio::awaitable<void> detach_preview_routes(const PreviewListeners& listeners,
                                            std::chrono::milliseconds limit) {
  // One after the other: the proxy's wait begins once the pages' has ended, and each is given the
  // whole limit.
  if (listeners.pages) co_await listeners.pages->detach(limit);
  if (listeners.proxy) co_await listeners.proxy->detach(limit);
}

void close_preview_listeners(const PreviewListeners& listeners) {
  if (listeners.pages) listeners.pages->close();
  if (listeners.proxy) listeners.proxy->close();
}

}  // namespace qb::server::daemon
