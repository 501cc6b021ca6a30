#include "server/web_server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log/log.h"
#include "core/rt/mutex.h"
#include "core/rt/race.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/util/mutex.h"
#include "server/web_server/auth.h"
#include "server/web_server/limits.h"
#include "server/web_server/request_head.h"
#include "server/web_server/wire_head.h"

namespace qb::server::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "server::web";
constexpr auto kBindRetryWait = std::chrono::milliseconds(150);
// A connection that sends nothing (or stops mid-request) for this long is closed; so is one whose
// reader takes this long to accept a written piece.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// What a refused request may still send before the connection closes.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

// One attached router and the requests and sessions it is answering.
struct Attachment {
  explicit Attachment(std::shared_ptr<RequestRouter> r) : router(std::move(r)) {}
  std::shared_ptr<RequestRouter> router;
  // `active` lives on the io_context's thread; attach() may mark the attachment detached from
  // any thread.
  std::size_t active = 0;
  std::atomic<bool> detached{false};
  // Wakes the detach wait once `active` is back at zero.
  std::set<asio::steady_timer*> waiters;
  // How to close and how to end each websocket session the attachment runs. A detach closes
  // them all at once (a close frame, which a client answers); those still open when it has
  // waited its limit are ended, so that no session of a stopped daemon stays open.
  struct Session {
    std::function<void()> close;
    std::function<void()> end;
  };
  util::Mutex sessions_mu;
  std::vector<Session> sessions GUARDED_BY(sessions_mu);
  // A session that comes now is closed at once.
  bool closing GUARDED_BY(sessions_mu) = false;
  // Ends each keep-alive event stream the attachment answers: called as soon as it is detached,
  // and at once for a stream that begins after that.
  std::vector<std::function<void()>> stream_enders GUARDED_BY(sessions_mu);
  bool streams_ended GUARDED_BY(sessions_mu) = false;

  void end_streams() EXCLUDES(sessions_mu) {
    std::vector<std::function<void()>> all;
    {
      util::MutexLock lk(sessions_mu);
      streams_ended = true;
      all.swap(stream_enders);
    }
    for (const auto& end : all) end();
  }

  void close_sessions() EXCLUDES(sessions_mu) {
    std::vector<std::function<void()>> all;
    {
      util::MutexLock lk(sessions_mu);
      closing = true;
      for (const auto& session : sessions) all.push_back(session.close);
    }
    for (const auto& close : all) close();
  }

  void end_sessions() EXCLUDES(sessions_mu) {
    std::vector<Session> all;
    {
      util::MutexLock lk(sessions_mu);
      all.swap(sessions);
    }
    for (const auto& session : all) session.end();
  }

  void release() {
    if (--active == 0 && detached) {
      for (auto* timer : waiters) timer->cancel();
    }
  }
};

// Holds one unit of work of an attachment for its lifetime.
class ActiveUse {
 public:
  explicit ActiveUse(std::shared_ptr<Attachment> a) : a_(std::move(a)) {
    if (a_) ++a_->active;
  }
  ActiveUse(ActiveUse&& o) noexcept : a_(std::move(o.a_)) {}
  ActiveUse(const ActiveUse&) = delete;
  ActiveUse& operator=(const ActiveUse&) = delete;
  ActiveUse& operator=(ActiveUse&&) = delete;
  ~ActiveUse() {
    if (a_) a_->release();
  }
  RequestRouter* router() const { return a_ ? a_->router.get() : nullptr; }
  // Registers how to close and how to end a websocket session of this attachment; a session
  // that comes while the attachment is being detached is closed at once.
  void on_detach(std::function<void()> close, std::function<void()> end) const {
    if (!a_) return;
    bool closing = false;
    {
      util::MutexLock lk(a_->sessions_mu);
      closing = a_->closing;
      a_->sessions.push_back({close, std::move(end)});
    }
    if (closing) close();
  }
  // Registers how to end a keep-alive stream of this attachment once it is detached.
  void on_detach_stream(std::function<void()> end) const {
    if (!a_) return;
    {
      util::MutexLock lk(a_->sessions_mu);
      if (!a_->streams_ended) {
        a_->stream_enders.push_back(std::move(end));
        return;
      }
    }
    end();
  }

 private:
  std::shared_ptr<Attachment> a_;
};

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The target without its query, for the log: tokens travel in queries.
std::string_view loggable_path(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// The websocket a session runs on: one reader and one writer at a time; sends and the close
// frame are serialised so that they never overlap.
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::optional<WsMessage>> receive() override {
    if (dead_) co_return std::nullopt;
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A read error ends the connection: the writer fails from now on too.
      end();
      co_return std::nullopt;
    }
    WsMessage out;
    out.binary = ws_.got_binary();
    out.data = beast::buffers_to_string(buffer.data());
    co_return out;
  }

  asio::awaitable<bool> send(WsMessage message) override {
    auto guard = co_await writing_.lock();
    if (dead_ || closed_) co_return false;
    ws_.binary(message.binary);
    error_code ec;
    co_await ws_.async_write(asio::buffer(message.data),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end();
      co_return false;
    }
    co_return true;
  }

  void on_control(ControlHandler handler) override {
    if (!handler) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback(
        [handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::close) return;
          handler(kind == websocket::frame_type::ping ? WsControl::Ping : WsControl::Pong,
                  std::string_view(payload.data(), payload.size()));
        });
  }

  asio::awaitable<bool> send_control(WsControl kind, std::string payload) override {
    auto guard = co_await writing_.lock();
    if (dead_ || closed_ || payload.size() > websocket::ping_data::static_capacity) co_return false;
    const websocket::ping_data data(payload.data(), payload.size());
    error_code ec;
    if (kind == WsControl::Ping)
      co_await ws_.async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await ws_.async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> close() override { co_await close_with(websocket::close_code::normal); }

  asio::awaitable<void> close_without_status() override {
    co_await close_with(websocket::close_reason{});
  }

  asio::awaitable<void> close_with(websocket::close_reason reason) {
    auto guard = co_await writing_.lock();
    if (closed_ || dead_) co_return;
    closed_ = true;
    error_code ec;
    auto r = co_await rt::with_timeout(
        std::chrono::seconds(5),
        ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec)));
    (void)r;
    end();
  }

  // Tears the socket down at once (the listener closes, or the session is over).
  void end() {
    dead_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  rt::Mutex<std::monostate> writing_;
  bool closed_ = false;
  bool dead_ = false;
};

// Sends the close frame of a server that goes away, unless the session has ended.
asio::awaitable<void> close_going_away(std::weak_ptr<BeastWebSocket> weak) {
  if (auto socket = weak.lock()) co_await socket->close_with(websocket::close_code::going_away);
}

class ListenerImpl;

// The client end of a connection whose answer is a streamed body, watched while the body waits
// for its next piece.
struct StreamWatch {
  explicit StreamWatch(tcp::socket& s) : socket(s), idle(s.get_executor()) {}

  // Ends the watch (and so the body): the server stops.
  void stop() {
    stopped = true;
    error_code ec;
    socket.cancel(ec);
    idle.cancel();
  }

  tcp::socket& socket;
  asio::steady_timer idle;
  bool stopped = false;
};

// One accepted connection; the listener keeps it so that close() can end it.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : watchdog(ex) {}

  std::optional<beast::tcp_stream> stream;
  std::shared_ptr<BeastWebSocket> ws;
  // When the connection began waiting on the network (epoch: not waiting). One watchdog timer
  // per connection checks it, so that no read or write waits longer than kIoTimeout without a
  // timer operation per request.
  std::chrono::steady_clock::time_point waiting_since{};
  asio::steady_timer watchdog;
  // Set once the connection has ended; the watchdog stops at its next wake.
  bool ended = false;

  void arm() { waiting_since = std::chrono::steady_clock::now(); }
  void disarm() { waiting_since = {}; }

  void stop() {
    if (ws) {
      ws->end();
    } else if (stream) {
      error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->close();
    }
  }
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::any_io_executor ex, tcp::acceptor acceptor, std::uint16_t port)
      : ex_(std::move(ex)), acceptor_(std::move(acceptor)), port_(port) {}

  void start() { accepting_ = rt::spawn(ex_, accept_loop(shared_from_this())); }

  std::uint16_t port() const override { return port_; }

  void admit_public_hosts(std::function<std::vector<std::string>()> public_urls) override
      EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    public_urls_ = std::move(public_urls);
  }

  void attach(std::shared_ptr<RequestRouter> router) override EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    if (current_) current_->detached = true;
    current_ = std::make_shared<Attachment>(std::move(router));
  }

  using Listener::serve_always;
  void serve_always_if(std::function<bool(std::string_view)> claims,
                       std::shared_ptr<RequestRouter> router) override EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    always_.emplace_back(std::move(claims), std::make_shared<Attachment>(std::move(router)));
  }

  asio::awaitable<void> detach(std::chrono::milliseconds limit) override EXCLUDES(mu_) {
    std::shared_ptr<Attachment> old;
    {
      util::MutexLock lk(mu_);
      old = std::exchange(current_, nullptr);
    }
    if (!old) co_return;
    old->detached = true;
    old->end_streams();
    if (old->active == 0) co_return;
    // A websocket session has no end of its own: its client is told at once that the server is
    // going away, and the session ends when the client answers.
    old->close_sessions();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The timer leaves the waiters however this frame ends (also when the task is aborted).
    struct Waiting {
      Attachment& attachment;
      asio::steady_timer* timer;
      ~Waiting() { attachment.waiters.erase(timer); }
    };
    old->waiters.insert(&timer);
    const Waiting waiting{*old, &timer};
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (old->active != 0) old->end_sessions();
  }

  void close() override {
    asio::post(ex_, [self = shared_from_this()] {
      error_code ec;
      self->closed_ = true;
      self->acceptor_.close(ec);
      std::set<std::shared_ptr<Connection>> all;
      {
        util::MutexLock lk(self->mu_);
        all.swap(self->connections_);
      }
      for (const auto& c : all) c->stop();
    });
  }

 private:
  // The attachment that answers a request of `path`.
  std::shared_ptr<Attachment> current(std::string_view path) EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    for (const auto& [claims, attachment] : always_) {
      if (claims(path)) return attachment;
    }
    return current_;
  }

  std::vector<std::string> public_urls() EXCLUDES(mu_) {
    std::function<std::vector<std::string>()> urls;
    {
      util::MutexLock lk(mu_);
      urls = public_urls_;
    }
    return urls ? urls() : std::vector<std::string>{};
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<ListenerImpl> self) {
    for (;;) {
      error_code ec;
      co_await self->acceptor_.async_wait(tcp::acceptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed_) co_return;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      // accept4 makes the socket close-on-exec in the same step: a child started meanwhile on
      // another thread never inherits it.
      const int fd = ::accept4(self->acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&addr),
                               &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        log::warn(kTarget, "accept failed: {}", std::system_category().message(errno));
        // Out of descriptors and the like: give the system a moment.
        co_await rt::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      tcp::socket socket(self->ex_);
      socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(self->ex_);
      conn->stream.emplace(std::move(socket));
      {
        util::MutexLock lk(self->mu_);
        self->connections_.insert(conn);
      }
      rt::spawn(self->ex_, serve(self, conn));
    }
  }

  static asio::awaitable<void> watch(std::shared_ptr<Connection> conn) {
    for (;;) {
      conn->watchdog.expires_after(kIoTimeout / 4);
      error_code ec;
      co_await conn->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The connection has ended (a wake already queued when it ended is not a cancel).
      if (ec || conn->ended) co_return;
      const auto since = conn->waiting_since;
      if (since != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - since > kIoTimeout) {
        conn->stop();
        co_return;
      }
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<ListenerImpl> self,
                                     std::shared_ptr<Connection> conn) {
    rt::spawn(self->ex_, watch(conn));
    try {
      co_await converse(self, *conn);
    } catch (const std::exception& e) {
      log::debug(kTarget, "connection ended: {}", e.what());
    }
    conn->stop();
    conn->ended = true;
    conn->watchdog.cancel();
    util::MutexLock lk(self->mu_);
    self->connections_.erase(conn);
  }

  static asio::awaitable<void> converse(std::shared_ptr<ListenerImpl> self, Connection& conn) {
    // Reads and writes go to the socket itself: the watchdog, not the stream, bounds them.
    auto& stream = conn.stream->socket();
    error_code ec;
    const auto peer = stream.remote_endpoint(ec).address();
    beast::flat_buffer buffer;
    for (;;) {
      RequestParser parser;
      prepare_parser(parser);
      conn.arm();
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (auto status = malformed_status(ec)) co_await refuse(conn, empty_response(*status));
        co_return;
      }
      Request request = request_from_head(parser.get(), peer);
      const bool keep_alive = parser.get().keep_alive();
      const bool head = parser.get().method() == bhttp::verb::head;
      // Whether a body is still to come: a refusal then closes the connection unread.
      const bool body_follows = !parser.is_done();
      if (auto refused = check_head(request, self->port_, self->public_urls())) {
        co_await refuse(conn, std::move(*refused), head);
        co_return;
      }

      ActiveUse use(self->current(request.path));
      std::optional<Response> refusal;
      if (use.router() == nullptr) {
        refusal = empty_response(503);
      } else {
        refusal = use.router()->admit(request);
      }
      if (refusal) {
        if (body_follows) {
          co_await refuse(conn, std::move(*refusal), head);
          co_return;
        }
        const bool ok = co_await write_response(conn, std::move(*refusal), keep_alive, head);
        if (!ok || !keep_alive) co_return;
        continue;
      }

      if (body_follows) {
        const auto limit = body_limit_for(request.path);
        if (const auto length = parser.content_length(); length && *length > limit) {
          co_await refuse(conn, empty_response(413), head);
          co_return;
        }
        parser.body_limit(limit);
        // A client that waits for leave to send its body (curl does above 1 KiB) gets it now.
        const auto expect = parser.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        co_await bhttp::async_read(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
          co_await refuse(conn, empty_response(413), head);
          co_return;
        }
        if (ec) {
          if (auto status = malformed_status(ec)) co_await refuse(conn, empty_response(*status));
          co_return;
        }
      }
      conn.disarm();
      auto req = parser.release();
      request.body = std::move(req.body());
      log::debug(kTarget, "{} {}", req.method_string(), loggable_path(req.target()));

      if (request.websocket_upgrade) {
        WsAnswer answer = co_await guarded_upgrade(*use.router(), request);
        if (auto* refusal = std::get_if<Response>(&answer)) {
          co_await write_response(conn, std::move(*refusal), keep_alive, head);
          if (!keep_alive) co_return;
          continue;
        }
        auto session = std::get<WsSession>(std::move(answer));
        websocket::stream<beast::tcp_stream> ws(std::move(*conn.stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(kDefaultBodyLimit);
        if (!session.headers.empty()) {
          auto decorate = [headers = session.headers](websocket::response_type& res) {
            for (const auto& h : headers) res.set(h.name, h.value);
          };
          ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
        }
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        conn.ws = std::make_shared<BeastWebSocket>(std::move(ws));
        conn.stream.reset();
        const std::weak_ptr<BeastWebSocket> weak = conn.ws;
        use.on_detach([ex = self->ex_, weak] { (void)rt::spawn(ex, close_going_away(weak)); },
                      [ex = self->ex_, weak] {
                        asio::post(ex, [weak] {
                          if (auto socket = weak.lock()) socket->end();
                        });
                      });
        if (self->closed_) co_return;
        try {
          if (session.run) co_await session.run(conn.ws);
        } catch (const std::exception& e) {
          log::warn(kTarget, "websocket session failed: {}", e.what());
        }
        co_await conn.ws->close();
        co_return;
      }

      Response response = co_await guarded_handle(*use.router(), request);
      const bool ok = co_await write_response(conn, std::move(response), keep_alive, head, &use);
      if (!ok || !keep_alive) co_return;
    }
  }

  // Answers a request that is not read to its end and closes the connection: "Connection:
  // close", the write side shut after the answer, then at most kDrainLimit bytes or kDrainTime
  // of what the client still sends read and dropped, so that closing with unread bytes does not
  // reset the connection under the answer before the client has read it.
  static asio::awaitable<void> refuse(Connection& conn, Response response, bool head = false) {
    if (!co_await write_response(conn, std::move(response), false, head)) co_return;
    conn.disarm();
    auto& socket = conn.stream->socket();
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto timed = co_await rt::with_timeout(kDrainTime, drain(socket));
    (void)timed;
  }

  static asio::awaitable<void> drain(tcp::socket& socket) {
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (total < kDrainLimit) {
      error_code ec;
      total += co_await socket.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  static asio::awaitable<Response> guarded_handle(RequestRouter& router, Request& request) {
    try {
      co_return co_await router.handle(request);
    } catch (const std::exception& e) {
      log::error(kTarget, "handler of {} failed: {}", loggable_path(request.target), e.what());
    }
    co_return empty_response(500);
  }

  static asio::awaitable<WsAnswer> guarded_upgrade(RequestRouter& router, Request& request) {
    try {
      co_return co_await router.upgrade(request);
    } catch (const std::exception& e) {
      log::error(kTarget, "upgrade of {} failed: {}", loggable_path(request.target), e.what());
    }
    co_return WsAnswer(empty_response(500));
  }

  // Waits until the client has closed its end of the connection (or reset it), or until the
  // watch is stopped or cancelled. A client that sends something is still there: its bytes stay
  // unread and only a stop ends the wait.
  static asio::awaitable<void> watch_peer(StreamWatch& watch) {
    for (;;) {
      error_code ec;
      if (watch.stopped) co_return;
      co_await watch.socket.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec || watch.stopped) co_return;
      char byte = 0;
      const auto got = ::recv(watch.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) co_return;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        co_return;
      }
      watch.idle.expires_at(asio::steady_timer::time_point::max());
      co_await watch.idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }

  // Writes the answer; false once the connection cannot go on (a write failed or a streamed
  // body broke off). A streamed body ends as soon as its client has gone (an agent that exited
  // leaves no half-closed socket behind), and a keep-alive stream as soon as the attachment of
  // `use` is detached (the server stops), with its last chunk and without a failure.
  static asio::awaitable<bool> write_response(Connection& conn, Response response, bool keep_alive,
                                              bool head, const ActiveUse* use = nullptr) {
    auto& stream = conn.stream->socket();
    error_code ec;
    conn.arm();
    if (response.stream && !head) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), 11};
      for (const auto& h : response.headers) res.insert(h.name, h.value);
      res.keep_alive(keep_alive);
      // A stream of a known length (a proxied answer) is sent as it is, without chunks.
      const bool sized = res.has_content_length();
      if (!sized) res.chunked(true);
      const std::string head_text = wire_head(res.base());
      co_await asio::async_write(stream, asio::buffer(head_text),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      auto watch = std::make_shared<StreamWatch>(stream);
      if (use != nullptr && response.stream->keep_alive_only()) {
        use->on_detach_stream(
            [ex = stream.get_executor(), weak = std::weak_ptr<StreamWatch>(watch)] {
              asio::post(ex, [weak] {
                if (auto watched = weak.lock()) watched->stop();
              });
            });
      }
      for (;;) {
        conn.disarm();
        std::optional<std::string> piece;
        try {
          auto raced = co_await rt::race_guarded(watch_peer(*watch), response.stream->next());
          if (raced.guard_first) {
            if (watch->stopped && !sized)
              co_await asio::async_write(stream, bhttp::make_chunk_last(),
                                         asio::redirect_error(asio::use_awaitable, ec));
            co_return false;
          }
          if (raced.step_error) std::rethrow_exception(raced.step_error);
          piece = std::move(*raced.step_value);
        } catch (const boost::system::system_error& e) {
          // The connection's task was aborted: the server is going away.
          if (e.code() == asio::error::operation_aborted) co_return false;
          log::warn(kTarget, "streamed body failed: {}", e.what());
          co_return false;
        } catch (const std::exception& e) {
          log::warn(kTarget, "streamed body failed: {}", e.what());
          co_return false;  // no last chunk: the client sees the body cut short
        }
        conn.arm();
        if (!piece) break;
        if (piece->empty()) continue;
        if (sized) {
          co_await asio::async_write(stream, asio::buffer(*piece),
                                     asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return false;
      }
      if (!sized)
        co_await asio::async_write(stream, bhttp::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      conn.disarm();
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), 11};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    res.keep_alive(keep_alive);
    if (head) {
      // An answer to HEAD states the length of the body it leaves out: a whole body made here
      // has it; a passed-on answer keeps what its server said, a length or none.
      if (!res.has_content_length() && !response.passed_on)
        res.content_length(response.body.size());
      const std::string head_text = wire_head(res.base());
      co_await asio::async_write(stream, asio::buffer(head_text),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      res.body() = std::move(response.body);
      res.prepare_payload();
      if (res.chunked()) {
        // A body in chunks (a route's own Transfer-Encoding kept on a body without a length).
        co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // Head and body in one gathered write.
        const std::string head_text = wire_head(res.base());
        const std::array<asio::const_buffer, 2> both{asio::buffer(head_text),
                                                     asio::buffer(res.body())};
        co_await asio::async_write(stream, both, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    conn.disarm();
    co_return !ec;
  }

  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  bool closed_ = false;
  std::optional<rt::JoinHandle<void>> accepting_;

  util::Mutex mu_;
  std::shared_ptr<Attachment> current_ GUARDED_BY(mu_);
  std::vector<std::pair<std::function<bool(std::string_view)>, std::shared_ptr<Attachment>>> always_
      GUARDED_BY(mu_);
  std::set<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::function<std::vector<std::string>()> public_urls_ GUARDED_BY(mu_);
};

// One bind attempt: a close-on-exec socket with SO_REUSEADDR bound to 127.0.0.1:port.
std::expected<tcp::acceptor, error_code> bind_once(const asio::any_io_executor& ex,
                                                   std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(error_code(errno, boost::system::system_category()));
  set_cloexec(fd);
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

std::size_t body_limit_for(std::string_view path) {
  constexpr std::string_view kLarge[] = {"/qb/bridge/", "/qb/local-api/", "/qb/local-agent/"};
  for (auto prefix : kLarge) {
    if (path.starts_with(prefix)) return kLargeBodyLimit;
  }
  if (path == "/qb/api/chat/uploads") return kLargeBodyLimit;
  // /qb/preview/u/{slug}/chat/uploads
  if (path.starts_with("/qb/preview/u/") && path.ends_with("/chat/uploads")) {
    const auto slug = path.substr(14, path.size() - 14 - 13);
    if (!slug.empty() && slug.find('/') == std::string_view::npos) return kLargeBodyLimit;
  }
  return kDefaultBodyLimit;
}

asio::awaitable<std::expected<std::shared_ptr<Listener>, std::string>> Listener::bind(
    asio::any_io_executor ex, std::uint16_t port, int attempts) {
  for (int attempt = 0;; ++attempt) {
    auto acceptor = bind_once(ex, port);
    if (acceptor) {
      error_code ec;
      const auto bound = acceptor->local_endpoint(ec).port();
      if (ec)
        co_return std::unexpected(
            fmt::format("failed to bind web server port {}: {}", port, ec.message()));
      auto listener = std::make_shared<ListenerImpl>(ex, std::move(*acceptor), bound);
      listener->start();
      co_return listener;
    }
    if (acceptor.error() != asio::error::address_in_use) {
      co_return std::unexpected(
          fmt::format("failed to bind web server port {}: {}", port, acceptor.error().message()));
    }
    if (attempt + 1 >= attempts) {
      co_return std::unexpected(fmt::format(
          "Port {} is still in use. Another Quillbay instance or a stale previous service may be "
          "holding it.",
          port));
    }
    if (attempt == 0) {
      log::write(log::Level::Info, "server",
                 "web server port is still busy after restart; waiting before retry",
                 {{"port", std::to_string(port)}});
    }
    co_await rt::sleep_for(kBindRetryWait);
  }
}

}  // namespace qb::server::web_server
