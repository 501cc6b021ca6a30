#pragma once

// The dev-server proxy: forwards a browser's request to a dev server on loopback and streams its
// answer back, and relays a browser's websocket to the dev server. Which dev server and which
// mode (owner or shared) a request is for is decided by the caller; this holds only the
// forwarding, the header rules of each mode and the time limits and bound that keep a slow or
// stuck dev server from holding the program's resources.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/web_server/http.h"

namespace qb::server::preview::proxy {

// The dev server a request goes to and how.
struct ProxyTarget {
  // An IP address on loopback.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // The start of the request target that the caller's route stands for ("" when the proxy is
  // mounted at the root); removed before the target is sent on.
  std::string path_prefix;
  // Shared mode: GET and HEAD only, fixed header lists, loopback redirects made relative, no
  // websockets. Owner mode otherwise.
  bool shared = false;
  // The program's API token: a bearer Authorization that carries it never reaches the dev server.
  std::string api_token;
};

struct ProxyLimits {
  // Connecting to the dev server, and its websocket handshake.
  std::chrono::milliseconds connect{10'000};
  // The longest wait for any single read or write of an HTTP exchange with the dev server (the
  // body of a long poll or event stream moves on as long as bytes keep arriving within it).
  std::chrono::milliseconds idle{300'000};
  // HTTP exchanges in flight at once, streaming answers included; one more is answered 503.
  std::size_t max_concurrent = 256;
};

class PreviewProxy {
 public:
  explicit PreviewProxy(ProxyLimits limits = {});
  ~PreviewProxy();
  PreviewProxy(const PreviewProxy&) = delete;
  PreviewProxy& operator=(const PreviewProxy&) = delete;

  // Forwards one request and answers with the dev server's answer (its body streamed) or the
  // proxy's own: 405 and 501 for what shared mode refuses, the handshake refusals of a request
  // that asks for an upgrade, 502 "Server Preview upstream ... error: ..." when no answer came,
  // 503 when the bound of exchanges in flight is reached. Every answer carries Cache-Control
  // "no-store".
  boost::asio::awaitable<web_server::Response> forward(const ProxyTarget& target,
                                                       web_server::Request& request);

  // Opens a websocket to the dev server for the same target and, once it stands, accepts the
  // browser's upgrade and relays messages both ways until one side ends. 501 in shared mode, 502
  // "Server Preview upstream ... WebSocket error: ..." when the dev server cannot be reached or
  // refuses.
  boost::asio::awaitable<web_server::WsAnswer> forward_websocket(const ProxyTarget& target,
                                                                 web_server::Request& request);

  // HTTP exchanges in flight now.
  std::size_t in_flight() const;

  // Connections to dev servers kept open for the next exchange now.
  std::size_t kept_connections() const;

  // The limits, the count of exchanges in flight and the kept connections; shared with the
  // answers still streaming.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qb::server::preview::proxy
