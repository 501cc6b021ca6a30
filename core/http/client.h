#pragma once

// The HTTP(S) client of the program, on the runtime: libcurl's multi interface driven by the
// io_context that awaits the request (its sockets watched by the io_context, its timer an asio
// timer), so transfers need no thread of their own. All transfers of one io_context share one
// connection pool. Await requests on a coroutine of that io_context; the io_context must be run
// by one thread (the runtime thread).
//
// Whole bodies:
//
//   http::Client client({.user_agent = util::user_agent()});
//   http::Request request{.url = "https://example.com/index.json"};
//   auto r = co_await client.request(std::move(request));
//   if (!r) co_return r.error().chained();     // "failed to connect to https://...: ..."
//   use(r->status, r->body);
//
// In a coroutine, build the Request in a named variable as above: g++ 12 miscompiles a braced
// temporary inside a co_await expression (`co_await client.request({.url = u})` frees memory it
// does not own).
//
// Bodies piece by piece (downloads written to a file, server-sent events): `open` completes
// once the status and the headers of the final response are in; the body then comes through
// `next()`. The stream holds at most about 256 KiB the caller has not taken yet; beyond that the
// transfer waits for the caller (back-pressure), and the read time-out does not run while it
// waits.
//
//   http::Request post{.method = http::Method::Post, .url = url,
//                      .headers = {{"Content-Type", "application/json"}}, .body = json_text};
//   auto s = co_await client.open(std::move(post));
//   if (!s) ...;
//   while (true) {
//     auto piece = co_await s->next();         // std::nullopt at the end of the body
//     if (!piece) ... piece.error() ...;
//     if (!*piece) break;
//     consume(**piece);
//   }
//
// Stopping: a transfer ends when the awaiting coroutine is cancelled (a lost race, an aborted
// task, rt::with_timeout, rt::run_cancellable on a cancellation flag) or when its stream is
// dropped; the connection is then closed. Limits (time-outs, body size), redirects, the proxy
// and trusted certificates come from the client's Options; a Request can replace the limits and
// the proxy for itself.
//
// Only http and https URLs are fetched. No proxy is taken from the environment: the client uses
// the proxy it is given, settings.json's through `proxy_from_settings`. A Content-Type is sent
// only when the request names one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/settings.h"
#include "core/http/error.h"
#include "core/http/headers.h"

namespace qb::http {

using Duration = std::chrono::steady_clock::duration;

enum class Method { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view method_name(Method method);

struct Limits {
  // Until the connection (TLS included) stands; none leaves curl's own limit of 300 s.
  std::optional<Duration> connect = std::chrono::seconds(30);
  // Longest time without any byte moving once connected: waiting for the answer, between body
  // pieces. Not counted while a stream waits for its caller. None: no limit.
  std::optional<Duration> read = std::chrono::minutes(5);
  // The whole exchange, from the start to the last byte of the body. None: no limit.
  std::optional<Duration> total{};
  // The body's size: a larger declared Content-Length is refused before the body is read, and a
  // body that grows past it stops the transfer. None: no limit.
  std::optional<std::uint64_t> max_body = std::uint64_t{1} << 30;
};

struct RedirectPolicy {
  // How many redirects in a row are followed; one more fails the request. 0: none is followed
  // and the 3xx response is the answer.
  int max = 10;
  // Refuse a redirect from an https URL to one that is not https.
  bool https_only = true;
};

// Where requests go through. `url` empty: straight to the server.
struct Proxy {
  // "http://host:port", "https://...", "socks5://..."; may hold "user:password@".
  std::string url{};
  // Hosts reached without the proxy, comma-separated ("localhost,.internal,10.0.0.0/8"); "*"
  // for all.
  std::string no_proxy{};

  bool operator==(const Proxy&) const = default;
};

// The proxy of settings.json: its http_proxy and no_proxy when it is enabled and http_proxy is
// set, else no proxy.
Proxy proxy_from_settings(const config::ProxySettings& settings);

// A host whose connections may go only to the given addresses: its name resolves to them (no
// resolver is asked), every connection is new and is not kept for later requests, and a
// connection to any other address is refused before it is made.
struct PinnedHost {
  // The URL's host as curl reads it, without IPv6 brackets.
  std::string host{};
  std::uint16_t port = 0;
  // Numeric addresses ("93.184.216.34", "2001:db8::1").
  std::vector<std::string> addresses{};

  bool operator==(const PinnedHost&) const = default;
};

struct Options {
  // Sent as User-Agent unless the request has its own; empty sends none.
  std::string user_agent{};
  Limits limits{};
  RedirectPolicy redirects{};
  Proxy proxy{};
  // Trust the certificates of this PEM file instead of the system's.
  std::optional<std::filesystem::path> ca_file{};
  // Answer a status of 400 or above with HttpError::Kind::Status instead of the response.
  bool error_for_status = false;
  // Connect only to these addresses (see PinnedHost).
  std::optional<PinnedHost> pin{};
};

struct Request {
  Method method = Method::Get;
  std::string url{};
  // Sent in this order. A field with an empty value is sent empty; an invalid name or value fails
  // the request before anything is sent.
  Headers headers{};
  // Sent with POST, PUT and PATCH (also when empty), and with other methods when not empty.
  std::string body{};
  // Replace the client's limits or proxy for this request.
  std::optional<Limits> limits{};
  std::optional<Proxy> proxy{};
};

struct Response {
  int status = 0;
  // The final response's header fields in the order received.
  Headers headers{};
  std::string body{};

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class ResponseStream;

namespace detail {
class Transfer;
ResponseStream make_stream(std::shared_ptr<Transfer> transfer);
}  // namespace detail

// A response whose body is still arriving. Dropping it stops the transfer.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers(), name);
  }

  // The next piece of the body in arrival order; std::nullopt once the body has ended. After an
  // error or the end, further calls give the same again.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();

  // The rest of the body as one text.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all();

 private:
  friend ResponseStream detail::make_stream(std::shared_ptr<detail::Transfer> transfer);
  explicit ResponseStream(std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Transfer> transfer_;
};

// Cheap to copy; copies share nothing but their options (the connection pool belongs to the
// io_context).
class Client {
 public:
  Client() = default;
  explicit Client(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // Sends the request and reads the whole body.
  boost::asio::awaitable<std::expected<Response, HttpError>> request(Request request) const;

  // Sends the request and completes with the final response's status and headers; the body is
  // read from the stream.
  boost::asio::awaitable<std::expected<ResponseStream, HttpError>> open(Request request) const;

 private:
  Options options_;
};

}  // namespace qb::http
