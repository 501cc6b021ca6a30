#include "server/preview/proxy/preview_proxy.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/rt/mutex.h"
#include "core/rt/task.h"
#include "core/util/mutex.h"
#include "server/preview/proxy/header_rules.h"
#include "server/web_server/wire_head.h"

namespace qb::server::preview::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using web_server::Response;
using web_server::WsAnswer;

// The largest piece of a streamed body, and the largest body read whole before answering.
constexpr std::size_t kPiece = 64u << 10;
// What a connection reads at once before its answer's head is known: the head and a small body
// arrive in one read.
constexpr std::size_t kHeadRead = 16u << 10;
// Idle keep-alive connections kept per dev server, and for all dev servers together.
constexpr std::size_t kIdlePerServer = 64;
constexpr std::size_t kIdleTotal = 256;

auto with(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

Response no_store(Response response) {
  response.set_header("Cache-Control", "no-store");
  return response;
}

// The dev server's description of a failure, worded for the 502 text.
std::string describe(const error_code& ec, std::string_view waiting_for) {
  if (ec == beast::error::timeout) return fmt::format("timed out {}", waiting_for);
  return ec.message();
}

bool has_header(const http::Headers& headers, std::string_view name) {
  return http::find_header(headers, name).has_value();
}

// The request target as the dev server gets it: without the caller's prefix, "/" at least.
std::string upstream_target(const ProxyTarget& target, std::string_view raw) {
  // "/app" stands for "/app", "/app/..." and "/app?...", not for "/apple".
  if (!target.path_prefix.empty() && raw.starts_with(target.path_prefix)) {
    const auto rest = raw.substr(target.path_prefix.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?') raw = rest;
  }
  if (raw.empty() || raw.front() == '?') return "/" + std::string(raw);
  return std::string(raw);
}

std::string method_of(const web_server::Request& request) {
  return request.method_token.empty() ? std::string(web_server::method_text(request.method))
                                      : request.method_token;
}

using Clock = std::chrono::steady_clock;

// A connection to a dev server: its socket, what was read of the answer in progress, and a
// watchdog that closes the socket once a read or write has waited past its deadline. Moving the
// deadline is a clock read; the timer wakes only when a deadline it was set for passes, so that a
// kept-alive exchange costs no timer operation.
class DevConnection : public std::enable_shared_from_this<DevConnection> {
 public:
  explicit DevConnection(const asio::any_io_executor& ex) : socket(ex), watchdog_(ex) {}

  tcp::socket socket;
  beast::flat_buffer buffer;

  // The reads and writes from now on must end within `limit` of now, together.
  void arm(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (!watching_ || deadline_ < watchdog_.expiry()) watch();
  }

  // No deadline until the next arm().
  void disarm() { deadline_ = Clock::time_point::max(); }

  // `ec`, or a time-out when the watchdog ended the operation.
  error_code outcome(error_code ec) const {
    if (ec && timed_out_) return beast::error::timeout;
    return ec;
  }

 private:
  void watch() {
    watching_ = true;
    watchdog_.expires_at(deadline_);
    watchdog_.async_wait([weak = weak_from_this()](error_code ec) {
      // Replaced by a nearer deadline, or the connection is gone.
      if (ec == asio::error::operation_aborted) return;
      const auto self = weak.lock();
      if (!self) return;
      self->on_wake();
    });
  }

  void on_wake() {
    watching_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      watch();
      return;
    }
    timed_out_ = true;
    error_code ignored;
    socket.close(ignored);
  }

  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;
  bool timed_out_ = false;
};

using Connection = std::shared_ptr<DevConnection>;

}  // namespace

struct PreviewProxy::State {
  explicit State(ProxyLimits l) : limits(l) {}

  ProxyLimits limits;
  util::Mutex mu;
  std::size_t in_flight GUARDED_BY(mu) = 0;
  std::map<tcp::endpoint, std::vector<Connection>> idle GUARDED_BY(mu);

  // Whether a kept connection is still open: one the dev server has closed meanwhile (its end
  // already read as end of stream) or that holds unasked bytes is not.
  static bool still_open(const Connection& conn) {
    char byte = 0;
    const auto n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::size_t kept_total() const REQUIRES(mu) {
    std::size_t total = 0;
    for (const auto& [at, kept] : idle) total += kept.size();
    return total;
  }

  Connection take(const tcp::endpoint& at) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    auto it = idle.find(at);
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (still_open(conn)) return conn;
    }
    return nullptr;
  }

  // Keeps a connection for the next exchange with the same dev server. Connections the dev
  // server has closed meanwhile are dropped when they are taken, and, once the pool is full,
  // before this one is turned away (a look at every kept connection on each return would cost
  // a system call per kept connection per request).
  void give(const tcp::endpoint& at, Connection conn) EXCLUDES(mu) {
    conn->disarm();
    util::MutexLock lk(mu);
    auto& kept = idle[at];
    const auto full = [&]() REQUIRES(mu) {
      return kept.size() >= kIdlePerServer || kept_total() >= kIdleTotal;
    };
    if (full()) std::erase_if(kept, [](const Connection& c) { return !still_open(c); });
    if (!full()) kept.push_back(std::move(conn));
  }

  // The dev server cannot be reached: what was kept for it is of no use.
  void forget(const tcp::endpoint& at) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    idle.erase(at);
  }

  std::size_t kept_count() EXCLUDES(mu) {
    util::MutexLock lk(mu);
    return kept_total();
  }
};

namespace {

// One exchange in flight; released when the answer's body has been passed on or dropped.
class Permit {
 public:
  explicit Permit(std::shared_ptr<PreviewProxy::State> state) : state_(std::move(state)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    util::MutexLock lk(state_->mu);
    --state_->in_flight;
  }

 private:
  std::shared_ptr<PreviewProxy::State> state_;
};

// A permit for one more exchange, or none when the bound is reached.
std::unique_ptr<Permit> admit(const std::shared_ptr<PreviewProxy::State>& state) {
  {
    util::MutexLock lk(state->mu);
    if (state->in_flight >= state->limits.max_concurrent) return nullptr;
    ++state->in_flight;
  }
  return std::make_unique<Permit>(state);
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Reads what the parser can give into `piece` (resized to what arrived).
asio::awaitable<error_code> read_piece(DevConnection& conn, Parser& parser, std::string& piece,
                                       std::chrono::milliseconds idle) {
  // Room for a whole piece, left unfilled: the parser writes over it.
  piece.resize_and_overwrite(kPiece, [](char*, std::size_t n) { return n; });
  // Read in pieces of the same size: a buffer left at the size of the head would read the body
  // in steps of a few hundred bytes.
  conn.buffer.reserve(kPiece);
  auto& body = parser.get().body();
  body.data = piece.data();
  body.size = piece.size();
  conn.arm(idle);
  error_code ec;
  co_await bhttp::async_read_some(conn.socket, conn.buffer, parser, with(ec));
  conn.disarm();
  ec = conn.outcome(ec);
  if (ec == bhttp::error::need_buffer) ec = {};
  piece.resize(kPiece - body.size);
  co_return ec;
}

// Reads a body of known `length` whole into one text.
asio::awaitable<std::expected<std::string, error_code>> read_whole(DevConnection& conn,
                                                                   Parser& parser,
                                                                   std::size_t length,
                                                                   std::chrono::milliseconds idle) {
  std::string whole;
  whole.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
  auto& body = parser.get().body();
  body.data = whole.data();
  body.size = whole.size();
  while (!parser.is_done()) {
    conn.arm(idle);
    error_code ec;
    co_await bhttp::async_read_some(conn.socket, conn.buffer, parser, with(ec));
    conn.disarm();
    ec = conn.outcome(ec);
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected(ec);
    if (ec && body.size == 0) break;
  }
  whole.resize(whole.size() - body.size);
  co_return whole;
}

// The body of a dev server's answer, passed on piece by piece as it arrives; the connection goes
// back to the pool once the body has ended cleanly.
class UpstreamBody final : public web_server::BodyStream {
 public:
  UpstreamBody(std::shared_ptr<PreviewProxy::State> state, tcp::endpoint at, Connection conn,
               std::unique_ptr<Parser> parser, std::unique_ptr<Permit> permit)
      : state_(std::move(state)),
        at_(at),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        permit_(std::move(permit)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    while (!parser_->is_done()) {
      std::string piece;
      const auto ec = co_await read_piece(*conn_, *parser_, piece, state_->limits.idle);
      if (ec) {
        conn_.reset();
        permit_.reset();
        // The listener ends the browser's body short: it must not look complete.
        throw boost::system::system_error(ec, "dev server body");
      }
      if (!piece.empty()) co_return piece;
    }
    if (conn_) {
      if (parser_->keep_alive() && conn_->buffer.size() == 0) state_->give(at_, std::move(conn_));
      conn_.reset();
    }
    permit_.reset();
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<PreviewProxy::State> state_;
  tcp::endpoint at_;
  Connection conn_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<Permit> permit_;
};

using WsStream = websocket::stream<beast::tcp_stream>;

// Ends the dev server's side at once: a read or write of the other relay direction fails.
void tear_down(WsStream& up) {
  error_code ignored;
  beast::get_lowest_layer(up).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(up).close();
}

// The dev server's side of a relayed websocket: its writes (data, pings and pongs, the close) go
// out one at a time.
struct Upstream {
  explicit Upstream(WsStream s) : ws(std::move(s)) {}
  WsStream ws;
  rt::Mutex<std::monostate> writing;
};

// Sends a ping or pong the browser sent on to the dev server.
asio::awaitable<void> control_to_dev_server(std::shared_ptr<Upstream> up,
                                            web_server::WsControl kind, std::string payload) {
  auto guard = co_await up->writing.lock();
  if (!up->ws.is_open()) co_return;
  const websocket::ping_data data(payload.data(), payload.size());
  error_code ec;
  if (kind == web_server::WsControl::Ping)
    co_await up->ws.async_ping(data, with(ec));
  else
    co_await up->ws.async_pong(data, with(ec));
}

// Pings and pongs pass both ways as they arrive, each in a task of its own (they are seen inside
// a read, which must not wait on the other side's writes).
void relay_control_frames(const asio::any_io_executor& ex, const std::shared_ptr<Upstream>& up,
                          const std::shared_ptr<web_server::WebSocket>& browser) {
  browser->on_control([ex, weak = std::weak_ptr<Upstream>(up)](web_server::WsControl kind,
                                                               std::string_view payload) {
    auto alive = weak.lock();
    if (!alive) return;
    auto task = rt::spawn(ex, control_to_dev_server(std::move(alive), kind, std::string(payload)));
  });
  up->ws.control_callback([ex, weak = std::weak_ptr<web_server::WebSocket>(browser)](
                              websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    auto alive = weak.lock();
    if (!alive) return;
    const auto control = kind == websocket::frame_type::ping ? web_server::WsControl::Ping
                                                             : web_server::WsControl::Pong;
    auto task = rt::spawn(ex, alive->send_control(control, std::string(payload)));
  });
}

// Dev server to browser, until either side ends; then both sockets are ended, so that the other
// direction stops too even while it waits on a dev server that no longer reads.
asio::awaitable<void> relay_to_browser(std::shared_ptr<Upstream> up,
                                       std::shared_ptr<web_server::WebSocket> browser) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await up->ws.async_read(buffer, with(ec));
    if (ec) break;
    web_server::WsMessage message{up->ws.got_binary(), beast::buffers_to_string(buffer.data())};
    if (!co_await browser->send(std::move(message))) break;
  }
  tear_down(up->ws);
  co_await browser->close_without_status();
}

// Browser to dev server in this task, the other way in a task of its own; when the browser side
// ends the dev server gets a close without code and reason, and both connections end.
asio::awaitable<void> relay(std::shared_ptr<Upstream> up,
                            std::shared_ptr<web_server::WebSocket> browser,
                            std::shared_ptr<Permit> permit) {
  auto ex = co_await asio::this_coro::executor;
  relay_control_frames(ex, up, browser);
  auto down = rt::spawn(ex, relay_to_browser(up, browser));
  for (;;) {
    auto message = co_await browser->receive();
    if (!message) break;
    auto guard = co_await up->writing.lock();
    up->ws.binary(message->binary);
    error_code ec;
    co_await up->ws.async_write(asio::buffer(message->data), with(ec));
    if (ec) break;
  }
  {
    auto guard = co_await up->writing.lock();
    if (up->ws.is_open()) {
      error_code ec;
      const websocket::close_reason no_reason{};
      co_await up->ws.async_close(no_reason, with(ec));
    }
  }
  tear_down(up->ws);
  (void)co_await down.join();
  browser->on_control(nullptr);
  up->ws.control_callback();
  permit.reset();
}

}  // namespace

PreviewProxy::PreviewProxy(ProxyLimits limits) : state_(std::make_shared<State>(limits)) {}

PreviewProxy::~PreviewProxy() = default;

std::size_t PreviewProxy::in_flight() const {
  util::MutexLock lk(state_->mu);
  return state_->in_flight;
}

std::size_t PreviewProxy::kept_connections() const {
  return state_->kept_count();
}

asio::awaitable<Response> PreviewProxy::forward(const ProxyTarget& target,
                                                web_server::Request& request) {
  const std::string method = method_of(request);
  const bool upgrade = has_header(request.headers, "upgrade");
  if (target.shared) {
    if (method != "GET" && method != "HEAD") {
      Response refused = web_server::empty_response(405);
      refused.set_header("Allow", "GET, HEAD");
      refused.body = std::string(kSharedMethodText);
      co_return no_store(std::move(refused));
    }
    if (upgrade) co_return no_store(web_server::empty_response(501));
  } else if (upgrade) {
    // A websocket upgrade reaches forward_websocket; what arrives here cannot be one.
    const auto refusal = check_websocket_handshake(method, request.headers);
    co_return no_store(web_server::text_response(
        refusal ? refusal->status : 400,
        std::string(refusal ? refusal->text
                            : "WebSocket request couldn't be upgraded since no upgrade state "
                              "was present")));
  }

  auto fail = [&](unsigned status, std::string_view text) {
    return no_store(
        web_server::text_response(status, upstream_error_text(target.host, target.port, text)));
  };
  error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) co_return fail(502, "invalid host");
  const tcp::endpoint at(address, target.port);

  auto permit = admit(state_);
  if (!permit) co_return fail(503, "too many requests in flight");
  const auto& limits = state_->limits;

  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(method);
  out.target(upstream_target(target, request.target));
  const auto headers = target.shared ? shared_request_headers(request.headers)
                                     : owner_request_headers(request.headers, target.api_token);
  for (const auto& h : headers) out.insert(h.name, h.value);
  out.set(bhttp::field::host, fmt::format("{}:{}", target.host, target.port));
  if (!target.shared) out.body() = std::move(request.body);
  out.prepare_payload();
  const std::string out_head = web_server::wire_head(out.base());
  const std::array<asio::const_buffer, 2> out_bytes{asio::buffer(out_head),
                                                    asio::buffer(out.body())};
  const bool head = method == "HEAD";
  const bool repeatable = method == "GET" || head || method == "OPTIONS" || method == "PUT" ||
                          method == "DELETE" || method == "TRACE";

  Connection conn;
  std::unique_ptr<Parser> parser;
  // A kept connection may still have been closed by the dev server just now: one fresh try then.
  for (int attempt = 0;; ++attempt) {
    // A request that may not be repeated goes on a new connection: a kept one can be closed by
    // the dev server at the very moment it is sent, and then nobody can tell whether it acted.
    // The retry after a kept connection failed goes on a new one too.
    conn = repeatable && attempt == 0 ? state_->take(at) : nullptr;
    const bool reused = conn != nullptr;
    if (!reused) {
      conn = std::make_shared<DevConnection>(co_await asio::this_coro::executor);
      conn->arm(limits.connect);
      co_await conn->socket.async_connect(at, with(ec));
      ec = conn->outcome(ec);
      if (ec) {
        state_->forget(at);
        co_return fail(502, describe(ec, "connecting"));
      }
      conn->socket.set_option(tcp::no_delay(true), ec);
    }
    conn->buffer.clear();
    conn->buffer.reserve(kHeadRead);
    parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);
    parser->skip(head);
    // The request and the answer's head (interim answers included) within one idle limit.
    conn->arm(limits.idle);
    co_await asio::async_write(conn->socket, out_bytes, with(ec));
    if (!ec) {
      co_await bhttp::async_read_header(conn->socket, conn->buffer, *parser, with(ec));
      // Interim answers (100 Continue, 103 Early Hints) are not passed on.
      while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101) {
        parser = std::make_unique<Parser>();
        parser->body_limit(boost::none);
        parser->skip(head);
        co_await bhttp::async_read_header(conn->socket, conn->buffer, *parser, with(ec));
      }
    }
    conn->disarm();
    ec = conn->outcome(ec);
    if (!ec) break;
    if (reused && attempt == 0 && ec != beast::error::timeout) continue;
    co_return fail(502, describe(ec, "waiting for the dev server"));
  }

  const auto& head_in = parser->get();
  http::Headers received;
  received.reserve(static_cast<std::size_t>(std::distance(head_in.begin(), head_in.end())) + 1);
  for (const auto& field : head_in)
    received.push_back({std::string(field.name_string()), std::string(field.value())});
  const unsigned upstream_status = head_in.result_int();
  Response response;
  response.status = upstream_status >= 100 && upstream_status <= 999 ? upstream_status : 502;
  response.headers = target.shared ? shared_response_headers(received, target.port)
                                   : owner_response_headers(std::move(received));

  // A small body of known length is read whole: the answer then goes out in one write.
  const auto length = parser->content_length();
  if (!parser->is_done() && length && *length <= kPiece) {
    auto whole = co_await read_whole(*conn, *parser, *length, limits.idle);
    if (!whole) co_return fail(502, describe(whole.error(), "waiting for the dev server"));
    response.body = std::move(*whole);
  }
  // Its headers already say what a HEAD answer tells of the body.
  response.passed_on = true;
  if (parser->is_done()) {
    if (parser->keep_alive() && conn->buffer.size() == 0) state_->give(at, std::move(conn));
    co_return response;
  }
  response.stream = std::make_shared<UpstreamBody>(state_, at, std::move(conn), std::move(parser),
                                                   std::move(permit));
  co_return response;
}

asio::awaitable<WsAnswer> PreviewProxy::forward_websocket(const ProxyTarget& target,
                                                          web_server::Request& request) {
  if (target.shared) co_return WsAnswer(no_store(web_server::empty_response(501)));
  if (const auto refusal = check_websocket_handshake(method_of(request), request.headers))
    co_return WsAnswer(
        no_store(web_server::text_response(refusal->status, std::string(refusal->text))));

  auto fail = [&](std::string_view text) {
    return WsAnswer(no_store(web_server::text_response(
        502, upstream_websocket_error_text(target.host, target.port, text))));
  };
  error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) co_return fail("invalid host");
  const auto& limits = state_->limits;
  // A relayed websocket counts as an exchange in flight for as long as it stands.
  std::shared_ptr<Permit> permit = admit(state_);
  if (!permit) {
    co_return WsAnswer(no_store(web_server::text_response(
        503,
        upstream_websocket_error_text(target.host, target.port, "too many requests in flight"))));
  }

  auto upstream = std::make_shared<Upstream>(WsStream(co_await asio::this_coro::executor));
  WsStream* const up = &upstream->ws;
  beast::get_lowest_layer(*up).expires_after(limits.connect);
  co_await beast::get_lowest_layer(*up).async_connect(tcp::endpoint(address, target.port),
                                                      with(ec));
  if (ec) co_return fail(describe(ec, "connecting"));
  beast::get_lowest_layer(*up).expires_never();
  beast::get_lowest_layer(*up).socket().set_option(tcp::no_delay(true), ec);

  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = limits.connect;
  up->set_option(timeouts);
  auto sent = websocket_request_headers(request.headers, target.api_token);
  auto decorate = [sent = std::move(sent)](websocket::request_type& req) {
    if (http::find_header(sent, "user-agent")) req.erase(bhttp::field::user_agent);
    for (const auto& h : sent) req.insert(h.name, h.value);
  };
  up->set_option(websocket::stream_base::decorator(std::move(decorate)));
  const auto host = fmt::format("{}:{}", target.host, target.port);
  const auto path = upstream_target(target, request.target);
  websocket::response_type answer;
  co_await up->async_handshake(answer, host, path, with(ec));
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return fail(fmt::format("the dev server answered {} instead of 101", answer.result_int()));
    co_return fail(describe(ec, "in the handshake"));
  }
  // A dev server that stops answering (pings unanswered, a write that cannot go out) ends the
  // relay after the idle limit.
  timeouts.idle_timeout = limits.idle;
  timeouts.keep_alive_pings = true;
  up->set_option(timeouts);

  web_server::WsSession session;
  session.headers.push_back({"Cache-Control", "no-store"});
  const auto offered = offered_protocols(request.headers);
  const auto it = answer.find(bhttp::field::sec_websocket_protocol);
  const auto chosen = chosen_protocol(
      it == answer.end() ? std::nullopt : std::optional<std::string_view>(it->value()), offered);
  if (chosen) session.headers.push_back({"Sec-WebSocket-Protocol", *chosen});
  session.run =
      [upstream, permit = std::move(permit)](
          std::shared_ptr<web_server::WebSocket> browser) mutable -> asio::awaitable<void> {
    return relay(upstream, std::move(browser), std::move(permit));
  };
  co_return WsAnswer(std::move(session));
}

}  // namespace qb::server::preview::proxy
