#pragma once

// An HTTP(S) server for tests, on the test's runtime: it listens on a free loopback port, records
// every request it reads and answers each by the handler of its path. Handlers are coroutines
// that write the answer themselves, so they can answer whole, slowly, not at all, cut short or
// with a redirect; ready-made ones are below. With TLS it serves a self-signed certificate for
// 127.0.0.1 made when the server starts, written to ca_file() for the client to trust.
//
//   testing::HttpServer server(runtime);
//   server.route("/hello", testing::http_reply(200, "hi"));
//   auto r = runtime.block_on(client.request({.url = server.url("/hello")}));
//
// A request in absolute form ("GET http://other.test/p HTTP/1.1", as clients send to a proxy)
// is routed by its path; its target is recorded as sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/headers.h"
#include "core/rt/runtime.h"

namespace qb::testing {

struct HttpSeenRequest {
  std::string method;
  std::string target;  // as sent: "/p?q=1", or "http://host/p" through a proxy
  http::Headers headers;
  std::string body;

  // The first field of that name (any case); empty when there is none.
  std::string header(std::string_view name) const;
};

// One request and the connection to answer it on.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const HttpSeenRequest& request() const = 0;
  // Writes bytes as they are; throws once the client is gone.
  virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
  // Waits until the client closes the connection.
  virtual boost::asio::awaitable<void> wait_closed() = 0;

  // A whole answer with Content-Length.
  boost::asio::awaitable<void> reply(int status, std::string body, http::Headers headers = {});
  // The status line and the header fields; the body follows with write() or write_chunk().
  boost::asio::awaitable<void> write_head(int status, http::Headers headers);
  // The status line and "Transfer-Encoding: chunked"; the body follows with write_chunk().
  boost::asio::awaitable<void> start_chunked(int status = 200);
  // One piece of a chunked body; an empty piece ends the body.
  boost::asio::awaitable<void> write_chunk(std::string_view piece);
  // Close the connection once the handler returns.
  void close_after() { close_ = true; }
  bool closing() const { return close_; }

 private:
  bool close_ = false;
};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

struct HttpServerOptions {
  bool tls = false;
  // Accept connections and never read or write on them (a TLS handshake that never ends).
  bool silent = false;
};

class HttpServer {
 public:
  explicit HttpServer(rt::Runtime& runtime, HttpServerOptions options = {});
  // Stops listening and ends every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers requests for `path` (without the query) with `handler`; other paths get 404.
  void route(std::string path, HttpHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" ("https" with TLS).
  std::string url(std::string_view path = "/") const;
  // The certificate to trust (TLS only).
  std::filesystem::path ca_file() const;

  // Every request read so far, in order.
  std::vector<HttpSeenRequest> requests() const;
  // Connections accepted and not yet closed.
  std::size_t open_connections() const;

  struct Impl;

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<Impl> impl_;
};

// Byte `i` of the bodies of http_large: a pattern in which a lost or repeated piece shows.
char http_pattern_byte(std::uint64_t i);

// Ready-made handlers.
HttpHandler http_reply(int status, std::string body, http::Headers headers = {});
HttpHandler http_redirect(int status, std::string location);
// A chunked body sent piece by piece, `gap` before each.
HttpHandler http_slow(std::vector<std::string> pieces, std::chrono::milliseconds gap);
// A chunked body of `piece` every `gap`, without end.
HttpHandler http_endless(std::string piece, std::chrono::milliseconds gap);
// Reads the request and never answers.
HttpHandler http_stall();
// The head and `piece` of a chunked body, then nothing more.
HttpHandler http_stall_after(std::string piece);
// `size` bytes of http_pattern_byte, with Content-Length or else chunked.
HttpHandler http_large(std::uint64_t size, bool declare_length);
// Declares `declared` bytes, sends `sent` and closes the connection.
HttpHandler http_close_early(std::uint64_t declared, std::string sent);

}  // namespace qb::testing
