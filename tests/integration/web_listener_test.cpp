/*
 * Runs a real listener on a loopback port and checks over client sockets how it answers, refuses,
 * streams, detaches and binds. Most tests go through Served, which binds the listener, attaches a
 * TestRouter and closes the listener at the end; a request then passes from the client's socket
 * through the listener to the router, which picks the answer by path. The detach tests bring a
 * request or session into progress first and then measure how long the detach takes. Client and
 * server share one process, so the socket checks can read that process's own /proc entries. The
 * two port tests bind by themselves because they need the port to be taken beforehand.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log/log.h"
#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "server/web_server/limits.h"
#include "server/web_server/listener.h"
#include "tests/integration/admission_client.h"

namespace qb::server::web_server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// A finite body: hands out its pieces in order, then std::nullopt as the end. An empty string is a
// piece like the others, not the end.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // at_ stops at the size, so further calls after the end keep giving std::nullopt.
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

// An event stream of keep-alive comments an hour apart, as the MCP endpoint's GET gives.
class KeepAlives final : public BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    // The wait comes before the first comment, so within a test the body stays silent and the
    // stream is asleep whenever the client leaves or a detach starts.
    co_await rt::sleep_for(std::chrono::hours(1));
    co_return std::string(": keepalive\n\n");
  }
  bool keep_alive_only() const override { return true; }
};

// Answers by path: /qb/hello, /qb/stream (chunked), /qb/events (keep-alives), /qb/slow (until
// released), /qb/echo (a websocket that echoes every message).
class TestRouter final : public RequestRouter {
 public:
  // Raised by the handler on the runtime and polled from the test's thread, hence atomic.
  std::atomic<int> slow_entered{0};
  std::shared_ptr<std::promise<void>> slow_entered_signal;
  // The two ends of a one-shot channel that holds back /qb/slow. Sending consumes the sender, so a
  // router can release its slow request once.
  std::optional<rt::OneshotSender<int>> release;
  std::optional<rt::OneshotReceiver<int>> released;

  // Both ends come out of a single call, so the optionals are filled here instead of by member
  // initializers.
  TestRouter() {
    auto [tx, rx] = rt::oneshot<int>();
    release.emplace(std::move(tx));
    released.emplace(std::move(rx));
  }

  // The path is compared without the query, and the method is not looked at: HEAD and POST on
  // /qb/hello take the same branch as GET. "/qb/hello?x" answers "hi x", and a target without a
  // query answers "hi ".
  asio::awaitable<Response> handle(Request& request) override {
    if (request.path == "/qb/hello") co_return text_response(200, "hi " + request.query);
    if (request.path == "/qb/stream") {
      Response r;
      r.set_header("Content-Type", "text/event-stream");
      // The empty second piece is deliberate input: in chunked coding a chunk of length zero ends
      // the body, so writing it out as a chunk would cut the answer off after "one ".
      r.stream = std::make_shared<Pieces>(std::vector<std::string>{"one ", "", "two ", "three"});
      co_return r;
    }
    if (request.path == "/qb/events") {
      Response r;
      r.set_header("Content-Type", "text/event-stream");
      r.stream = std::make_shared<KeepAlives>();
      co_return r;
    }
    if (request.path == "/qb/slow") {
      // Counted before the wait, so a test that sees 1 knows the request is inside the handler and
      // stays there until released.
      ++slow_entered;
      (void)co_await released->recv();
      co_return text_response(200, "finally");
    }
    co_return empty_response(404);
  }

  asio::awaitable<WsAnswer> upgrade(Request& request) override {
    if (request.path != "/qb/echo") co_return WsAnswer(empty_response(403));
    // The lambda captures nothing and takes the socket by value, so the coroutine's frame holds
    // what it needs even after the lambda object is gone. The session ends when receive() yields
    // no message, on "bye", or when a send fails.
    co_return WsSession{[](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
      while (auto m = co_await ws->receive()) {
        if (m->data == "bye") break;
        // The received message itself is sent back, so its text or binary kind goes with it.
        if (!co_await ws->send(std::move(*m))) break;
      }
    }};
  }
};

// A listener with a router attached, for the length of one test. The runtime is declared first and
// so destroyed last, after the listener and router that depend on it; the destructor closes the
// listener before any member goes.
struct Served {
  rt::Runtime runtime;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();

  Served() {
    // Port 0 lets the system choose a free port; tests ask listener->port() for the real one.
    auto bound = runtime.block_on(Listener::bind(runtime.executor(), 0));
    EXPECT_TRUE(bound) << bound.error();
    listener = *bound;
    listener->attach(router);
  }
  ~Served() { listener->close(); }
};

TEST(WebListener, KeepAliveAnswersManyRequestsOnOneConnection) {
  Served s;
  WebClient client(s.listener->port());
  for (int i = 0; i < 3; ++i) {
    const auto a = client.request("GET", "/qb/hello?n=" + std::to_string(i));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "hi n=" + std::to_string(i));
  }
  // HEAD gets the length of the body without the body itself.
  const auto head = client.request("HEAD", "/qb/hello");
  EXPECT_EQ(head.status, 200u);
  // The query is empty, so the body would be "hi ", three bytes.
  EXPECT_EQ(head.header("content-length"), "3");
  // A body wrongly sent after the HEAD answer would still be in the connection and spoil the
  // reading of this next answer.
  EXPECT_EQ(client.request("GET", "/qb/hello?x").body, "hi x");
}

TEST(WebListener, RequestsAreLoggedWithoutTheirQuery) {
  Served s;
  log::CaptureSink capture;
  WebClient client(s.listener->port());
  EXPECT_EQ(client.request("GET", "/qb/hello?token=s3cr3t-value").status, 200u);
  // Shows that the request was logged at all; without it the loop below would also pass on an
  // empty capture.
  EXPECT_TRUE(capture.contains("GET /qb/hello"));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("s3cr3t"), std::string::npos);
  }
}

TEST(WebListener, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s;
  WebClient client(s.listener->port());
  const std::string head =
      "POST /qb/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.listener->port()) +
      "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  asio::write(client.socket(), asio::buffer(head));
  char interim[64] = {};
  // The interim answer is exactly 25 bytes: 21 for "HTTP/1.1 100 Continue" and 4 for the two line
  // ends. The body is written after this read, so a server that waited for the body first would
  // leave the test stuck here.
  const auto n = client.socket().read_some(asio::buffer(interim, 25));
  EXPECT_EQ(std::string(interim, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(client.socket(), asio::buffer(std::string("body")));
  EXPECT_EQ(client.receive().status, 200u);
}

TEST(WebListener, StreamedBodyIsSentChunkedAndTheConnectionStaysUsable) {
  Served s;
  WebClient client(s.listener->port());
  const auto a = client.request("GET", "/qb/stream");
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.body, "one two three");
  EXPECT_EQ(a.header("content-type"), "text/event-stream");
  // A second answer on the same client shows that the stream's end was marked by its last chunk,
  // not by closing the connection.
  EXPECT_EQ(client.request("GET", "/qb/hello").body, "hi ");
}

TEST(WebListener, OversizedBodiesAreRefusedByTheirRouteLimit) {
  Served s;
  {
    WebClient client(s.listener->port());
    // Only the head is sent: the refusal does not wait for 9 MiB.
    client.send("POST", "/qb/api/settings", {{"Content-Length", std::to_string(9u << 20)}});
    EXPECT_EQ(client.receive().status, 413u);
  }
  EXPECT_EQ(body_limit_for("/qb/api/settings"), 8u << 20);
  for (const char* large : {"/qb/bridge/p/openai/v1/messages", "/qb/local-api/p/s/t/v1/models",
                            "/qb/local-agent/a/p/v1/responses", "/qb/api/chat/uploads",
                            "/qb/preview/u/slug/chat/uploads"}) {
    EXPECT_EQ(body_limit_for(large), 64u << 20) << large;
  }
  // Two segments, "a/b", stand where the upload route above has the single "slug", so the path
  // falls back to the 8 MiB limit.
  EXPECT_EQ(body_limit_for("/qb/preview/u/a/b/chat/uploads"), 8u << 20);
}

// Everything the server sends on a connection after `bytes`, until it closes.
std::string answer_until_closed(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  // A write error is not acted on: the server may answer and close before it has taken the whole
  // request, and the answer is still worth reading.
  asio::write(socket, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buf), ec);
    // The end of the connection arrives as an error too, so this is the normal way out; what came
    // before it is kept.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// A head the server cannot take is answered, then the connection closes: the client reads why
// instead of a silent close.
TEST(WebListener, MalformedHeadsAreAnsweredBeforeTheConnectionCloses) {
  Served s;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.listener->port()) + "\r\n";
  std::string many;
  // With Host, the head of the "too many fields" case carries 102 fields.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // Each case is a complete request sent on its own connection. `host` ends its own line, so one
  // more line end closes the head. The NUL case passes its length, 10, because a string built from
  // the bare literal would stop at the NUL. "bad request line" has two spaces after GET.
  const struct {
    std::string name;
    std::string bytes;
    // The trailing space makes the match cover the whole three-digit code.
    std::string status_line;
  } cases[] = {
      {"bad request line", "GET  /qb/hello HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 "},
      {"NUL in a field", "GET /qb/hello HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10),
       "HTTP/1.1 400 "},
      {"oversized target", "GET /qb/" + std::string(70'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 431 "},
      {"too many fields", "GET /qb/hello HTTP/1.1\r\n" + host + many + "\r\n", "HTTP/1.1 431 "},
      {"two lengths",
       "POST /qb/hello HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"bad chunked framing",
       "POST /qb/hello HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n",
       "HTTP/1.1 400 "},
      {"no Host", "GET /qb/hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"foreign Host", "GET /qb/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421 "},
  };
  for (const auto& c : cases) {
    const auto answer = answer_until_closed(s.listener->port(), c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
  }
}

TEST(WebListener, WebsocketEchoesTextAndBinaryAndAnswersPings) {
  Served s;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.listener->port()});
  timeval tv{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("127.0.0.1:" + std::to_string(s.listener->port()), "/qb/echo");
  bool ponged = false;
  // Beast calls this from inside a read, so the pong is noticed during the ws.read below. The ping
  // was sent before "hello", so its pong is expected ahead of the echo.
  ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ponged = true;
  });
  ws.ping("p");
  ws.text(true);
  ws.write(asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hello");
  EXPECT_TRUE(ws.got_text());
  EXPECT_TRUE(ponged);
  // A read appends to the buffer, so the first echo has to be dropped before the second is
  // compared.
  buffer.clear();
  ws.binary(true);
  // The length is given because the data starts with a NUL byte.
  ws.write(asio::buffer(std::string("\x00\x01\x02", 3)));
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(ws.got_binary());
  // The session ends: the server closes with a close frame.
  ws.text(true);
  ws.write(asio::buffer(std::string("bye")));
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

TEST(WebListener, DetachWaitsForTheRequestInProgressWhileNewRequestsGet503) {
  Served s;
  // The client blocks until its answer comes, so it runs on its own thread while the test goes on.
  auto slow = std::async(std::launch::async, [&] {
    WebClient client(s.listener->port());
    return client.request("GET", "/qb/slow");
  });
  // The detach must not start before the slow request is in the handler, or that request could be
  // refused as a new one.
  ASSERT_TRUE(testing::eventually([&] { return s.router->slow_entered.load() == 1; }));
  // Spawned rather than blocked on, since the test has to send a request and release the slow one
  // while the detach is waiting.
  auto detaching = s.runtime.spawn(s.listener->detach(std::chrono::seconds(30)));
  WebClient other(s.listener->port());
  const auto refused = other.request("GET", "/qb/hello");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_FALSE(detaching.is_finished());
  // Must come before slow.get(), which waits for the answer this sets free.
  std::move(*s.router->release).send(1);
  EXPECT_EQ(slow.get().body, "finally");
  EXPECT_TRUE(s.runtime.block_on(detaching.join()).has_value());
  // A new router is served again on the same listener and the same connection.
  s.listener->attach(std::make_shared<TestRouter>());
  EXPECT_EQ(other.request("GET", "/qb/hello").status, 200u);
}

TEST(WebListener, DetachClosesWebsocketSessionsAtOnceAndEndsWhenTheyAnswer) {
  Served s;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.listener->port()});
  timeval tv{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("127.0.0.1:" + std::to_string(s.listener->port()), "/qb/echo");
  const auto started = std::chrono::steady_clock::now();
  auto detaching = s.runtime.spawn(s.listener->detach(std::chrono::seconds(30)));
  // The client is told at once that the server goes away; its read answers the close frame.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  // One read does both halves of the close: it receives the server's close frame and sends the
  // reply, which lets the detach finish.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
  EXPECT_TRUE(s.runtime.block_on(detaching.join()).has_value());
  // Well under the detach's 30 seconds, so a detach that merely ran out its limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(WebListener, DetachGivesUpAfterItsLimit) {
  Served s;
  auto slow = std::async(std::launch::async, [&] {
    WebClient client(s.listener->port());
    return client.request("GET", "/qb/slow");
  });
  ASSERT_TRUE(testing::eventually([&] { return s.router->slow_entered.load() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // The handler is still waiting for its release, so the return comes from the 200 ms limit and
  // not from a finished request.
  s.runtime.block_on(s.listener->detach(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Giving up does not cancel the handler: once released, it still delivers its answer on the open
  // connection.
  std::move(*s.router->release).send(1);
  EXPECT_EQ(slow.get().body, "finally");
}

TEST(WebListener, AWebsocketSessionStillOpenAtTheDetachLimitIsEnded) {
  Served s;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.listener->port()});
  ws.handshake("127.0.0.1:" + std::to_string(s.listener->port()), "/qb/echo");
  // The client does not read during the detach, so a close frame gets no reply and the limit runs
  // out.
  s.runtime.block_on(s.listener->detach(200ms));
  // The stopped daemon's session does not stay open: the client's next read fails.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  // Any error will do: the client may find a close frame already received or just a broken
  // connection.
  EXPECT_TRUE(ec);
}

struct TcpSocket {
  // Kept as text, to be compared with the number in the "socket:[...]" links of /proc/self/fd.
  std::string inode;
  std::string state;  // the hexadecimal state of /proc/net/tcp: "08" for CLOSE_WAIT
};

// The TCP sockets of this process's tables whose local port is `port`.
std::vector<TcpSocket> tcp_sockets(std::uint16_t port) {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      // The inode is the tenth column; the two queue sizes are joined by a colon and read as one
      // field, as are the timer and its expiry.
      fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // Addresses look like "0100007F:1F90", with the port in hexadecimal after the last colon:
      // 1F90 is 8080. Just the local column is compared, so the client's end of a connection,
      // which has this port as its remote one, is left out.
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back({inode, st});
    }
  }
  return out;
}

// The inodes of the TCP sockets whose local port is `port`.
std::set<std::string> socket_inodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const TcpSocket& socket : tcp_sockets(port)) out.insert(socket.inode);
  return out;
}

// How many sockets of the server's side of `port` wait for this program to close them: the
// client has closed its end (CLOSE_WAIT).
std::size_t half_closed(std::uint16_t port) {
  return static_cast<std::size_t>(
      std::ranges::count(tcp_sockets(port), std::string("08"), &TcpSocket::state));
}

// The head of a streamed answer, read byte by byte so that nothing of the body is taken.
std::string read_head(asio::ip::tcp::socket& socket) {
  std::string head;
  char byte = 0;
  // This read_some throws on an error or a closed connection, so the loop is left normally once
  // the blank line after the head has arrived.
  while (!head.ends_with("\r\n\r\n") && socket.read_some(asio::buffer(&byte, 1)) == 1)
    head.push_back(byte);
  return head;
}

TEST(WebListener, ClientsThatLeaveAnEventStreamLeaveNoHalfClosedSocket) {
  Served s;
  log::CaptureSink capture;
  for (int i = 0; i < 5; ++i) {
    // The client is destroyed at the end of each round, which closes its socket while the server's
    // stream is asleep. The server has to notice the departure without writing anything.
    WebClient client(s.listener->port());
    client.send("GET", "/qb/events");
    EXPECT_TRUE(read_head(client.socket()).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // The server closes its end some time after the client, so the count is polled.
  EXPECT_TRUE(testing::eventually([&] { return half_closed(s.listener->port()) == 0u; }))
      << half_closed(s.listener->port()) << " sockets are left half closed";
  // The listener serves on; its stop then has nothing left to wait for.
  WebClient other(s.listener->port());
  EXPECT_EQ(other.request("GET", "/qb/hello").status, 200u);
  const auto started = std::chrono::steady_clock::now();
  s.runtime.block_on(s.listener->detach(20s));
  // A stream still held for a departed client would keep the detach busy towards its 20 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(capture.contains("streamed body failed"));
}

TEST(WebListener, ADetachEndsAnEventStreamAtOnceWithItsLastChunk) {
  Served s;
  log::CaptureSink capture;
  WebClient client(s.listener->port());
  client.send("GET", "/qb/events");
  const std::string head = read_head(client.socket());
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  const auto started = std::chrono::steady_clock::now();
  auto detaching = s.runtime.spawn(s.listener->detach(20s));
  // The rest of the answer: the last chunk, then the end of the connection (each read waits
  // at most the client's ten seconds).
  std::string rest;
  char buffer[256];
  for (;;) {
    const auto n = ::recv(client.socket().native_handle(), buffer, sizeof buffer, 0);
    // Zero is the end of the connection and a negative value an error or timeout. A timeout would
    // not go unnoticed, as ten seconds break the five-second bound below.
    if (n <= 0) break;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  // read_head stopped right at the body, so this is the whole body: the closing chunk with no
  // keep-alive before it.
  EXPECT_EQ(rest, "0\r\n\r\n");
  EXPECT_TRUE(s.runtime.block_on(detaching.join()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(capture.contains("streamed body failed"));
}

TEST(WebListener, ListeningAndAcceptedSocketsAreCloseOnExec) {
  Served s;
  WebClient client(s.listener->port());
  // A completed request guarantees that the accepted socket exists before the descriptors are
  // listed.
  EXPECT_EQ(client.request("GET", "/qb/hello").status, 200u);
  const auto inodes = socket_inodes(s.listener->port());
  int checked = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (auto* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not terminate its result, so the returned length is used. It fails for "." and
    // "..", which are directories, and they are skipped.
    const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[")) continue;
    // Cuts the inode out of the link: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are taken
    // from position 8. The client's own socket is in this process too, but its local port differs
    // and its inode is not in the set.
    if (!inodes.contains(text.substr(8, text.size() - 9))) continue;
    const int fd = std::stoi(entry->d_name);
    ++checked;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  ::closedir(dir);
  // The listening socket and the accepted one.
  EXPECT_GE(checked, 2);
}

TEST(WebListener, BusyPortIsRetriedTwentyTimesThenRefused) {
  rt::Runtime runtime;
  // Held without SO_REUSEADDR for the whole test.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  log::CaptureSink capture;
  const auto started = std::chrono::steady_clock::now();
  auto bound = runtime.block_on(Listener::bind(runtime.executor(), port));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Port " + std::to_string(port) +
                               " is still in use. Another Quillbay instance or a stale previous "
                               "service may be holding it.");
  // Twenty tries have nineteen pauses between them, 19 * 150 ms = 2850 ms in all.
  EXPECT_GE(took, 19 * 150ms);
  int busy = 0;
  for (const auto& r : capture.records())
    busy += r.message == "web server port is still busy after restart; waiting before retry";
  // The waiting message is logged once for the whole series, not at each retry.
  EXPECT_EQ(busy, 1);
}

TEST(WebListener, PortFreedDuringTheRetriesIsBound) {
  rt::Runtime runtime;
  asio::io_context io;
  // Held by pointer so that the port can be freed in the middle of the test.
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder->local_endpoint().port();
  log::CaptureSink capture;
  // The bind blocks its caller through all its retries, so it runs on another thread while this
  // one frees the port.
  auto binding = std::async(std::launch::async, [&] {
    return runtime.block_on(Listener::bind(runtime.executor(), port));
  });
  // The message shows that a try has already failed; freeing the port earlier could let the first
  // try succeed and leave the retries untested.
  ASSERT_TRUE(testing::eventually([&] {
    return capture.contains("web server port is still busy after restart; waiting before retry");
  }));
  holder.reset();
  auto bound = binding.get();
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)->port(), port);
  (*bound)->close();
}

}  // namespace
}  // namespace qb::server::web_server
