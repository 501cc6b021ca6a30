#pragma once

// The one listening socket of a program run: bound to 127.0.0.1 once at start-up and kept until
// exit. Every connection's requests go to the router attached at that moment; while none is
// attached (the daemon is stopped) every request is answered 503.
//
// Admission happens on the request's head, before any body is read: a malformed head is answered
// 400 or 431, a Host that does not name this listener 421 (request_head.h), then the router's
// admit() decides. A request refused while its body is still to come gets its answer with
// "Connection: close"; the listener then shuts its side for writing and reads and drops at most
// 64 KiB or one second of what still arrives before it closes, so that the client reads the
// answer rather than a reset.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_server/http.h"

namespace qb::server::web_server {

// What a listener hands each request to: the routes of one daemon start.
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  // Answers a plain request (the request's path still holds the "/qb" prefix here).
  virtual boost::asio::awaitable<Response> handle(Request& request) = 0;
  // Answers a websocket upgrade request.
  virtual boost::asio::awaitable<WsAnswer> upgrade(Request& request) = 0;
  // Decides on a request's head, before its body is read, whether it may go on to handle() or
  // upgrade(): its token, key and Origin. An answer given here is sent at once in place of the
  // route's; when a body would follow, the connection is then closed without reading it, so that
  // a large body nobody may send costs nothing. The router may fill in its own members of the
  // request (`auth`); its path, query and headers stay as they are.
  virtual std::optional<Response> admit(Request& head) {
    (void)head;
    return std::nullopt;
  }
};

class Listener {
 public:
  virtual ~Listener() = default;

  // Binds 127.0.0.1:`port` (0 picks a free port) with SO_REUSEADDR, close-on-exec, and starts
  // accepting on `ex`. Only "address in use" is retried: at most `attempts` attempts 150 ms
  // apart.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Listener>, std::string>> bind(
      boost::asio::any_io_executor ex, std::uint16_t port, int attempts = 20);

  // The bound port.
  virtual std::uint16_t port() const = 0;
  // Admits, besides this listener's own loopback names, the Host of each URL that
  // `public_urls` gives at the moment of a request: the public addresses of the running tunnels,
  // which forward to this listener with the name the visitor used.
  virtual void admit_public_hosts(std::function<std::vector<std::string>()> public_urls) = 0;
  // Routes every later request to `router`.
  virtual void attach(std::shared_ptr<RequestRouter> router) = 0;
  // Routes every later request whose path (with its "/qb" prefix) `claims` accepts to `router`
  // for the rest of the run, whatever is attached or detached: the program's own endpoints that
  // answer while the daemon is stopped. Several may be given; the first that claims wins.
  virtual void serve_always_if(std::function<bool(std::string_view path)> claims,
                               std::shared_ptr<RequestRouter> router) = 0;
  // The same for every path that begins with `prefix`.
  void serve_always(std::string prefix, std::shared_ptr<RequestRouter> router) {
    serve_always_if(
        [prefix = std::move(prefix)](std::string_view path) { return path.starts_with(prefix); },
        std::move(router));
  }
  // Routes every later request to the 503 answer and sends every websocket session of the
  // detached router a close frame ("going away"); completes once the requests it is answering
  // have ended (the sessions when their clients answer the close), or after `limit`, when the
  // sessions still open are ended.
  virtual boost::asio::awaitable<void> detach(std::chrono::milliseconds limit) = 0;
  // Closes the socket and every connection (at program exit).
  virtual void close() = 0;
};

}  // namespace qb::server::web_server
