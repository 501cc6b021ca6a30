/*
 * Accepts loopback connections and runs one coroutine for each, which reads requests, records them
 * and hands them to the handler of their path. accept_loop() spawns serve(), which sets up the
 * plain or TLS stream, and converse() then repeats read, record and answer until one side wants to
 * close. Handlers write through HttpExchange, which hides the kind of stream. The coroutines and
 * the test share one Impl, with its mutex guarding the routes, the recorded requests and the
 * session handles. On destruction the server stops accepting first and then aborts and joins the
 * sessions.
 */
#include "core/testing/http_server.h"

#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/testing/files.h"
#include "core/testing/http_server_cert.h"
#include "core/testing/temp_dir.h"
#include "core/util/mutex.h"

namespace qb::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string head_text(int status, const http::Headers& headers) {
  // A status line keeps its space even when the code has no reason phrase.
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", status, http::reason_phrase(status).value_or(""));
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

// The path of a request target, also of one in absolute form, without the query.
std::string path_of(std::string_view target) {
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// Ties the exchange to a plain socket or a TLS stream. It only refers to the stream, which must
// outlive it; converse() makes a new exchange for each request on the same stream.
template <class Stream>
class ExchangeOn final : public HttpExchange {
 public:
  ExchangeOn(Stream& stream, HttpSeenRequest request)
      : stream_(stream), request_(std::move(request)) {}

  const HttpSeenRequest& request() const override { return request_; }

  asio::awaitable<void> write(std::string bytes) override {
    // `bytes` is a parameter by value and so lives in this coroutine's frame until the write is
    // done. A failed write throws, which is how a handler without an end of its own gets stopped.
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
  }

  asio::awaitable<void> wait_closed() override {
    char scratch[4096];
    for (;;) {
      error_code ec;
      // What the client still sends is read and dropped; the end of the stream arrives as an error
      // like any other and ends the wait.
      co_await stream_.async_read_some(asio::buffer(scratch),
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

 private:
  Stream& stream_;
  HttpSeenRequest request_;
};

}  // namespace

// Shared by the server object and its coroutines, which each hold a reference. The test's thread
// and the runtime both use the members marked GUARDED_BY(mu). The port, the TLS context and the
// folder are set by the constructor before the accept loop starts and are read without the lock
// after that.
struct HttpServer::Impl {
  Impl(const asio::any_io_executor& executor, HttpServerOptions opts)
      : ex(executor), options(opts), acceptor(executor) {}

  HttpHandler handler_for(const std::string& path) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    const auto it = routes.find(path);
    // Returns a copy, so the handler runs without the lock and route() can replace the entry
    // meanwhile.
    if (it != routes.end()) return it->second;
    return http_reply(404, "not found");
  }

  asio::any_io_executor ex;
  HttpServerOptions options;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::optional<TempDir> dir;
  std::uint16_t port = 0;

  mutable util::Mutex mu;
  std::map<std::string, HttpHandler> routes GUARDED_BY(mu);
  std::vector<HttpSeenRequest> seen GUARDED_BY(mu);
  std::vector<rt::JoinHandle<void>> sessions GUARDED_BY(mu);
  std::optional<rt::JoinHandle<void>> accepting;
  bool stopped GUARDED_BY(mu) = false;
  std::atomic<std::size_t> open{0};
};

namespace {

using Impl = HttpServer::Impl;

template <class Stream>
asio::awaitable<void> converse(std::shared_ptr<Impl> self, Stream& stream) {
  // Outlives the single request: bytes of the next one that arrive with this one stay here for the
  // next pass.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message, so each pass needs a new one.
    beast::http::request_parser<beast::http::string_body> parser;
    // 64 << 20 is 67108864 bytes, 64 MiB; a larger body makes the read fail and ends the
    // connection.
    parser.body_limit(64 << 20);
    error_code ec;
    co_await beast::http::async_read(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto& req = parser.get();
    HttpSeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req)
      seen.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    seen.body = req.body();
    {
      // Recorded before the handler runs, so a test sees the request even if the answer is never
      // finished. The block ends the lock before the next co_await.
      util::MutexLock lk(self->mu);
      self->seen.push_back(seen);
    }
    const bool keep_alive = req.keep_alive();
    // Must come before `seen` is moved into the exchange below.
    const HttpHandler handler = self->handler_for(path_of(seen.target));
    ExchangeOn<Stream> exchange(stream, std::move(seen));
    try {
      co_await handler(exchange);
    } catch (const std::exception&) {
      co_return;  // the client went away, or the server stops
    }
    // Otherwise the connection is kept and the loop reads the next request from it.
    if (exchange.closing() || !keep_alive) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
  // Counted as open until the socket is closed.
  struct Closer {
    // The destructor also runs when the session is aborted or throws, so the count goes down on
    // those ways out too.
    Impl& impl;
    tcp::socket& socket;
    ~Closer() {
      error_code ec;
      // The overload with an error code does not throw, as a destructor requires.
      socket.close(ec);
      --impl.open;
    }
  } closer{*self, socket};
  if (self->options.silent) {
    // A timer that does not expire: the session holds the socket open until stop() aborts it.
    asio::steady_timer forever(self->ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  } else if (self->tls) {
    // Wraps the socket by reference, so `closer` can still close it; the stream is declared later
    // and is gone by then.
    asio::ssl::stream<tcp::socket&> stream(socket, *self->tls);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await converse(self, stream);
  } else {
    co_await converse(self, socket);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Errors come back as values here; closing the acceptor in stop() is one way to get one, and
    // it ends the loop.
    if (ec) co_return;
    ++self->open;
    // Held over both the check and the push_back, so a new session is either in the list stop()
    // takes or is not started at all.
    util::MutexLock lk(self->mu);
    if (self->stopped) {
      --self->open;
      // The socket goes out of scope here, which closes the connection.
      continue;
    }
    self->sessions.push_back(rt::spawn(self->ex, serve(self, std::move(socket))));
  }
}

asio::awaitable<void> stop(std::shared_ptr<Impl> self) {
  std::vector<rt::JoinHandle<void>> sessions;
  {
    util::MutexLock lk(self->mu);
    // Set under the same lock that takes the handles, so no session can be added behind stop()'s
    // back.
    self->stopped = true;
    sessions = std::move(self->sessions);
  }
  error_code ec;
  self->acceptor.close(ec);
  if (self->accepting) {
    // The accept loop is ended and joined before the sessions. The lock is free by now, which
    // matters because the loop and the sessions take it themselves.
    self->accepting->abort();
    (void)co_await self->accepting->join();
  }
  // Aborts the whole list before joining the first, so the sessions wind down together rather than
  // one after another.
  for (auto& s : sessions) s.abort();
  for (auto& s : sessions) (void)co_await s.join();
}

// Built outside the coroutines: g++ 12 miscompiles braced lists of strings in their bodies.
http::Headers chunked_head() {
  return {{"Transfer-Encoding", "chunked"}};
}
http::Headers length_head(std::uint64_t size) {
  return {{"Content-Length", std::to_string(size)}};
}

// Handlers take their arguments by value: the frames outlive the calls that made them.
asio::awaitable<void> send_reply(HttpExchange& ex, int status, std::string body,
                                 http::Headers headers) {
  co_await ex.reply(status, std::move(body), std::move(headers));
}

asio::awaitable<void> send_slow(HttpExchange& ex, std::vector<std::string> pieces,
                                std::chrono::milliseconds gap) {
  co_await ex.start_chunked();
  for (const auto& piece : pieces) {
    // The gap precedes each piece: three pieces with a gap of 100 ms take at least 300 ms. A piece
    // must not be empty, as an empty chunk ends the body.
    co_await rt::sleep_for(gap);
    co_await ex.write_chunk(piece);
  }
  co_await ex.write_chunk("");
}

asio::awaitable<void> send_endless(HttpExchange& ex, std::string piece,
                                   std::chrono::milliseconds gap) {
  co_await ex.start_chunked();
  // Left only by an exception from write_chunk() once the client is gone, or by the abort in
  // stop().
  for (;;) {
    co_await rt::sleep_for(gap);
    co_await ex.write_chunk(piece);
  }
}

asio::awaitable<void> stall(HttpExchange& ex) {
  co_await ex.wait_closed();
  // Makes converse() end the session instead of trying to read another request.
  ex.close_after();
}

asio::awaitable<void> stall_after(HttpExchange& ex, std::string piece) {
  co_await ex.start_chunked();
  co_await ex.write_chunk(piece);
  co_await ex.wait_closed();
  ex.close_after();
}

asio::awaitable<void> send_large(HttpExchange& ex, std::uint64_t size, bool declare_length) {
  if (declare_length) {
    co_await ex.write_head(200, length_head(size));
  } else {
    co_await ex.start_chunked();
  }
  constexpr std::uint64_t kBlock = 64 * 1024;
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    // The last block is what remains: a size of 100000 gives blocks of 65536 and 34464 bytes. A
    // size of 0 skips the loop.
    std::string block(std::min(kBlock, size - at), '\0');
    // The pattern follows the position in the whole body, not in the block: byte 65536, the first
    // of the second block, is 65536 % 251 = 25.
    for (std::uint64_t i = 0; i < block.size(); ++i) block[i] = http_pattern_byte(at + i);
    if (declare_length) {
      co_await ex.write(std::move(block));
    } else {
      co_await ex.write_chunk(block);
    }
  }
  // The empty chunk marks the end; with a declared length the client counts the bytes instead.
  if (!declare_length) co_await ex.write_chunk("");
}

asio::awaitable<void> close_early(HttpExchange& ex, std::uint64_t declared, std::string sent) {
  co_await ex.write_head(200, length_head(declared));
  co_await ex.write(std::move(sent));
  // The close is what shows the client that the body is short. On a kept connection it would go on
  // waiting for the missing bytes.
  ex.close_after();
}

}  // namespace

std::string HttpSeenRequest::header(std::string_view name) const {
  return std::string(http::find_header(headers, name).value_or(""));
}

asio::awaitable<void> HttpExchange::reply(int status, std::string body, http::Headers headers) {
  // A Content-Length passed in by the caller is left as it is, even if it differs from the size of
  // the body.
  if (!http::find_header(headers, "content-length"))
    headers.push_back({"Content-Length", std::to_string(body.size())});
  co_await write(head_text(status, headers) + body);
}

asio::awaitable<void> HttpExchange::write_head(int status, http::Headers headers) {
  co_await write(head_text(status, headers));
}

asio::awaitable<void> HttpExchange::start_chunked(int status) {
  co_await write(head_text(status, chunked_head()));
}

asio::awaitable<void> HttpExchange::write_chunk(std::string_view piece) {
  // The size is in hexadecimal: 26 bytes are announced as "1a". An empty piece becomes
  // "0\r\n\r\n", the chunk that ends the body.
  co_await write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
}

HttpServer::HttpServer(rt::Runtime& runtime, HttpServerOptions options)
    : runtime_(runtime), impl_(std::make_shared<Impl>(runtime.executor(), options)) {
  auto& acceptor = impl_->acceptor;
  // Port 0 lets the system pick a free one, so servers of several tests can run side by side; the
  // number is known only after bind().
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(loopback.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(loopback);
  acceptor.listen();
  impl_->port = acceptor.local_endpoint().port();
  if (options.tls) {
    const auto& identity = self_signed_identity();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    impl_->dir.emplace("http-server");
    // The folder belongs to Impl, so the certificate file is there only while the server is.
    write_file(*impl_->dir / "ca.pem", identity.certificate_pem);
  }
  // Comes last: from here on the loop reads what was set up above. Connections made since listen()
  // wait in the backlog until it accepts them.
  impl_->accepting.emplace(runtime.spawn(accept_loop(impl_)));
}

HttpServer::~HttpServer() {
  // The last reference goes on the runtime thread, where the server's sockets live.
  runtime_.block_on(stop(std::move(impl_)));
}

void HttpServer::route(std::string path, HttpHandler handler) {
  util::MutexLock lk(impl_->mu);
  // A second handler for the same path replaces the first, from the next lookup on; a request
  // already being answered keeps its copy.
  impl_->routes[std::move(path)] = std::move(handler);
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

std::filesystem::path HttpServer::ca_file() const {
  // Without TLS there is no folder, and the path is empty.
  return impl_->dir ? *impl_->dir / "ca.pem" : std::filesystem::path();
}

std::vector<HttpSeenRequest> HttpServer::requests() const {
  util::MutexLock lk(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::open_connections() const {
  return impl_->open.load();
}

char http_pattern_byte(std::uint64_t i) {
  // 251 is prime, so a piece lost or repeated at any power-of-two offset shifts the pattern.
  return static_cast<char>(i % 251);
}

HttpHandler http_reply(int status, std::string body, http::Headers headers) {
  // The captures are copied into the coroutine on each call, so one handler can answer several
  // requests, even at the same time.
  return [=](HttpExchange& ex) { return send_reply(ex, status, body, headers); };
}

HttpHandler http_redirect(int status, std::string location) {
  // Goes through reply() with an empty body, so the answer says Content-Length: 0 and the client
  // can send its next request on the same connection.
  return http_reply(status, "", {{"Location", std::move(location)}});
}

HttpHandler http_slow(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  return [=](HttpExchange& ex) { return send_slow(ex, pieces, gap); };
}

HttpHandler http_endless(std::string piece, std::chrono::milliseconds gap) {
  return [=](HttpExchange& ex) { return send_endless(ex, piece, gap); };
}

HttpHandler http_stall() {
  return [](HttpExchange& ex) { return stall(ex); };
}

HttpHandler http_stall_after(std::string piece) {
  return [=](HttpExchange& ex) { return stall_after(ex, piece); };
}

HttpHandler http_large(std::uint64_t size, bool declare_length) {
  return [=](HttpExchange& ex) { return send_large(ex, size, declare_length); };
}

HttpHandler http_close_early(std::uint64_t declared, std::string sent) {
  return [=](HttpExchange& ex) { return close_early(ex, declared, sent); };
}

}  // namespace qb::testing
