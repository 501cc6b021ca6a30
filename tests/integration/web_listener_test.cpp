#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log/log.h"
#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"
#include "server/web_server/limits.h"
#include "server/web_server/listener.h"
#include "tests/integration/admission_client.h"

namespace qb::server::web_server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

// Answers by path: /qb/hello, /qb/stream (chunked), /qb/slow (until released), /qb/echo (a
// websocket that echoes every message).
class TestRouter final : public RequestRouter {
 public:
  std::atomic<int> slow_entered{0};
  std::shared_ptr<std::promise<void>> slow_entered_signal;
  std::optional<rt::OneshotSender<int>> release;
  std::optional<rt::OneshotReceiver<int>> released;

  TestRouter() {
    auto [tx, rx] = rt::oneshot<int>();
    release.emplace(std::move(tx));
    released.emplace(std::move(rx));
  }

  asio::awaitable<Response> handle(Request& request) override {
    if (request.path == "/qb/hello") co_return text_response(200, "hi " + request.query);
    if (request.path == "/qb/stream") {
      Response r;
      r.set_header("Content-Type", "text/event-stream");
      r.stream = std::make_shared<Pieces>(std::vector<std::string>{"one ", "", "two ", "three"});
      co_return r;
    }
    if (request.path == "/qb/slow") {
      ++slow_entered;
      (void)co_await released->recv();
      co_return text_response(200, "finally");
    }
    co_return empty_response(404);
  }

  asio::awaitable<WsAnswer> upgrade(Request& request) override {
    if (request.path != "/qb/echo") co_return WsAnswer(empty_response(403));
    co_return WsSession{[](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
      while (auto m = co_await ws->receive()) {
        if (m->data == "bye") break;
        if (!co_await ws->send(std::move(*m))) break;
      }
    }};
  }
};

struct Served {
  rt::Runtime runtime;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();

  Served() {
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
  EXPECT_EQ(head.header("content-length"), "3");
  EXPECT_EQ(client.request("GET", "/qb/hello?x").body, "hi x");
}

TEST(WebListener, RequestsAreLoggedWithoutTheirQuery) {
  Served s;
  log::CaptureSink capture;
  WebClient client(s.listener->port());
  EXPECT_EQ(client.request("GET", "/qb/hello?token=s3cr3t-value").status, 200u);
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
      "POST /qb/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n";
  asio::write(client.socket(), asio::buffer(head));
  char interim[64] = {};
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
  EXPECT_EQ(body_limit_for("/qb/preview/u/a/b/chat/uploads"), 8u << 20);
}

TEST(WebListener, WebsocketEchoesTextAndBinaryAndAnswersPings) {
  Served s;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.listener->port()});
  timeval tv{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("127.0.0.1", "/qb/echo");
  bool ponged = false;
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
  buffer.clear();
  ws.binary(true);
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
  auto slow = std::async(std::launch::async, [&] {
    WebClient client(s.listener->port());
    return client.request("GET", "/qb/slow");
  });
  ASSERT_TRUE(testing::eventually([&] { return s.router->slow_entered.load() == 1; }));
  auto detaching = s.runtime.spawn(s.listener->detach(std::chrono::seconds(30)));
  WebClient other(s.listener->port());
  const auto refused = other.request("GET", "/qb/hello");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_FALSE(detaching.is_finished());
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
  ws.handshake("127.0.0.1", "/qb/echo");
  const auto started = std::chrono::steady_clock::now();
  auto detaching = s.runtime.spawn(s.listener->detach(std::chrono::seconds(30)));
  // The client is told at once that the server goes away; its read answers the close frame.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
  EXPECT_TRUE(s.runtime.block_on(detaching.join()).has_value());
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
  s.runtime.block_on(s.listener->detach(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::move(*s.router->release).send(1);
  EXPECT_EQ(slow.get().body, "finally");
}

TEST(WebListener, AWebsocketSessionStillOpenAtTheDetachLimitIsEnded) {
  Served s;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.listener->port()});
  ws.handshake("127.0.0.1", "/qb/echo");
  s.runtime.block_on(s.listener->detach(200ms));
  // The stopped daemon's session does not stay open: the client's next read fails.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec);
}

// The inodes of the TCP sockets whose local port is `port`.
std::set<std::string> socket_inodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        out.insert(inode);
    }
  }
  return out;
}

TEST(WebListener, ListeningAndAcceptedSocketsAreCloseOnExec) {
  Served s;
  WebClient client(s.listener->port());
  EXPECT_EQ(client.request("GET", "/qb/hello").status, 200u);
  const auto inodes = socket_inodes(s.listener->port());
  int checked = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (auto* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[")) continue;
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
  EXPECT_GE(took, 19 * 150ms);
  int busy = 0;
  for (const auto& r : capture.records())
    busy += r.message == "web server port is still busy after restart; waiting before retry";
  EXPECT_EQ(busy, 1);
}

TEST(WebListener, PortFreedDuringTheRetriesIsBound) {
  rt::Runtime runtime;
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder->local_endpoint().port();
  log::CaptureSink capture;
  auto binding = std::async(std::launch::async, [&] {
    return runtime.block_on(Listener::bind(runtime.executor(), port));
  });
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
