/*
 * Opens and drives one client websocket over plain TCP with Beast coroutines. Connecting splits
 * the URL, resolves the host, connects and shakes hands in that order; the object is handed out
 * only once all of it has succeeded, and a failure at a step returns its text while the half-built
 * stream is released with the coroutine. Reads and writes then share that stream. Beast allows one
 * pending read and one pending write per stream, so a caller must await one before starting the
 * next of its kind.
 */
#include "tui/client/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/http/url.h"
#include "core/rt/time.h"

namespace qb::tui::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Defined here to keep the Beast stream types out of the header. The buffer lives beside the
// stream, so it outlasts each read that fills it.
struct Websocket::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(std::move(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

Websocket::Websocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
Websocket::~Websocket() = default;

namespace {

// Makes each operation return its error code as the first tuple element instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;
  std::string port;
  std::string resource;
};

std::expected<Target, std::string> split_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) {
    if (url.starts_with("wss://")) return std::unexpected("secure websockets are not supported");
    return std::unexpected("unsupported websocket URL " + http::redact_url(url));
  }
  // Read the authority through the URL parser, as http.
  auto parts = http::parse_url("http://" + std::string(url.substr(kScheme.size())));
  if (!parts || parts->host.empty()) {
    return std::unexpected("invalid websocket URL " + http::redact_url(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find_first_of("/?");
  Target out;
  out.host = parts->host;
  out.port = std::to_string(parts->port.value_or(80));
  out.resource = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.resource.front() == '?') out.resource.insert(out.resource.begin(), '/');
  return out;
}

}  // namespace

// The strings are taken by value because the coroutine starts only when awaited, when a caller's
// temporaries could be gone.
asio::awaitable<std::expected<std::unique_ptr<Websocket>, std::string>> Websocket::connect(
    std::string url, std::optional<std::string> authorization,
    std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration handshake_timeout) {
  auto target = split_ws_url(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);

  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(target->host, target->port, kTuple);
  if (rerr) co_return std::unexpected(rerr.message());

  auto& tcp_layer = beast::get_lowest_layer(impl->ws);
  // One limit for the whole walk through the resolved endpoints, not for each address.
  tcp_layer.expires_after(connect_timeout);
  auto [cerr, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
  if (cerr) {
    if (cerr == beast::error::timeout) co_return std::unexpected("connection timed out");
    co_return std::unexpected(cerr.message());
  }
  // The websocket layer has its own timers; the TCP deadline left armed would cut off the later
  // traffic.
  tcp_layer.expires_never();

  // Set before the handshake, which the first limit bounds. With no idle limit and no pings, a
  // quiet connection stays open and a read may wait indefinitely.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = handshake_timeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);
  // Runs while the handshake builds its upgrade request, so it has to be installed before that
  // call. It owns the authorization value.
  impl->ws.set_option(websocket::stream_base::decorator(
      [auth = std::move(authorization)](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "qb_tui");
        if (auth) req.set(beast::http::field::authorization, *auth);
      }));
  std::string host_header = target->host + ":" + target->port;
  // Receives the server's answer, so that a declined upgrade can report its status, for example
  // "handshake refused with HTTP 401".
  websocket::response_type response;
  auto [herr] = co_await impl->ws.async_handshake(response, host_header, target->resource, kTuple);
  if (herr) {
    if (herr == websocket::error::upgrade_declined) {
      co_return std::unexpected("handshake refused with HTTP " +
                                std::to_string(response.result_int()));
    }
    if (herr == beast::error::timeout) co_return std::unexpected("handshake timed out");
    co_return std::unexpected(herr.message());
  }
  // make_unique can't reach the private constructor.
  co_return std::unique_ptr<Websocket>(new Websocket(std::move(impl)));
}

asio::awaitable<SocketItem> Websocket::read() {
  // async_read appends to the buffer; without this the previous message would be returned again in
  // front of the new one.
  impl_->buffer.clear();
  auto [err, n] = co_await impl_->ws.async_read(impl_->buffer, kTuple);
  if (err) {
    // Closed means the peer ended with a close frame; End means the TCP stream stopped without
    // one.
    if (err == websocket::error::closed) co_return SocketItem{SocketItem::Kind::Closed, {}};
    if (err == asio::error::eof || err == beast::http::error::end_of_stream) {
      co_return SocketItem{SocketItem::Kind::End, {}};
    }
    co_return SocketItem{SocketItem::Kind::ReadError, err.message()};
  }
  // Tells the type of the message just read. A binary payload is not passed on.
  if (!impl_->ws.got_text()) co_return SocketItem{SocketItem::Kind::Binary, {}};
  co_return SocketItem{SocketItem::Kind::Text, beast::buffers_to_string(impl_->buffer.data())};
}

// `text` lives in the coroutine frame until the write completes; asio::buffer only points at it.
asio::awaitable<std::expected<void, std::string>> Websocket::write_text(std::string text) {
  impl_->ws.text(true);
  auto [err, n] = co_await impl_->ws.async_write(asio::buffer(text), kTuple);
  if (err) co_return std::unexpected(err.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Websocket::close() {
  if (!impl_->ws.is_open()) co_return;
  // async_close also waits for the peer's close frame, which a silent peer might not send, hence
  // the time limit around it.
  auto closing = [](Impl& impl) -> asio::awaitable<void> {
    auto [err] = co_await impl.ws.async_close(websocket::close_code::normal, kTuple);
    (void)err;
  };
  (void)co_await rt::with_timeout(kHandshakeTimeout, closing(*impl_));
}

}  // namespace qb::tui::client
