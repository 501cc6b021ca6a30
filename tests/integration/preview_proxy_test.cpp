// The dev-server proxy on a real listener in front of a real node dev server (HTTP and the `ws`
// package): bodies small, large and streamed, the header rules of both modes, redirects, the
// program's cookies, the time limit and the bound of exchanges in flight, and websockets relayed
// both ways.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"
#include "core/testing/node_server.h"
#include "server/preview/proxy/preview_proxy.h"
#include "server/web_server/listener.h"
#include "tests/integration/admission_client.h"

namespace qb::server::preview::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using web_server::WebAnswer;
using web_server::WebClient;
using namespace std::chrono_literals;

// The node dev server, ended when its standard input closes.
class DevServer : public qb::testing::NodeServer {
 public:
  DevServer()
      : NodeServer(std::filesystem::path(QB_TESTS_DIR) / "integration/preview_dev_server.mjs"),
        port(NodeServer::port()) {}

  // A request straight to the dev server.
  WebAnswer get(const std::string& target) const { return WebClient(port).request("GET", target); }

  const std::uint16_t port;
};

class ProxyRouter final : public web_server::RequestRouter {
 public:
  ProxyRouter(ProxyLimits limits, ProxyTarget target) : proxy(limits), target(std::move(target)) {}
  asio::awaitable<web_server::Response> handle(web_server::Request& request) override {
    co_return co_await proxy.forward(target, request);
  }
  asio::awaitable<web_server::WsAnswer> upgrade(web_server::Request& request) override {
    co_return co_await proxy.forward_websocket(target, request);
  }
  PreviewProxy proxy;
  ProxyTarget target;
};

// A free loopback port with nothing listening on it.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class PreviewProxyTest : public ::testing::Test {
 protected:
  void serve(bool shared = false, ProxyLimits limits = {}, std::optional<std::uint16_t> port = {},
             std::string path_prefix = {}) {
    ProxyTarget target;
    target.port = port.value_or(dev.port);
    target.path_prefix = std::move(path_prefix);
    target.shared = shared;
    target.api_token = "tok-1";
    router = std::make_shared<ProxyRouter>(limits, target);
    auto bound = runtime.block_on(web_server::Listener::bind(runtime.executor(), 0));
    ASSERT_TRUE(bound) << bound.error();
    listener = *bound;
    listener->attach(router);
  }
  void TearDown() override {
    if (listener) listener->close();
  }

  std::uint16_t port() const { return listener->port(); }

  DevServer dev;
  rt::Runtime runtime;
  std::shared_ptr<web_server::Listener> listener;
  std::shared_ptr<ProxyRouter> router;
};

std::vector<std::string> all(const WebAnswer& a, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : a.headers) {
    if (beast::iequals(n, name)) out.push_back(v);
  }
  return out;
}

// The headers the dev server's echo reports, as name/value pairs.
std::vector<std::pair<std::string, std::string>> echoed(const json::Json& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
    out.emplace_back(raw[i].get<std::string>(), raw[i + 1].get<std::string>());
  return out;
}

bool is_pattern(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

TEST_F(PreviewProxyTest, OwnerModeForwardsEndToEndHeadersAndBodiesWithoutTheProgramsCredentials) {
  serve();
  WebClient client(port());
  std::string upload(3u << 20, 'x');
  upload[7] = 'y';
  const auto a = client.request("POST", "/echo?q=1",
                                {{"Cookie", "a=1; qb_owner=x; qb_preview_server=y; b=2"},
                                 {"Authorization", "Bearer tok-1"},
                                 {"Origin", "http://127.0.0.1:4002"},
                                 {"X-Multi", "one"},
                                 {"X-Multi", "two"}},
                                upload);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.header("cache-control"), "no-store");
  const auto body = json::Json::parse(a.body);
  EXPECT_EQ(body["method"], "POST");
  EXPECT_EQ(body["url"], "/echo?q=1");
  EXPECT_EQ(body["length"], upload.size());
  const auto headers = echoed(body["headers"]);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(std::ranges::count(headers, P{"Cookie", "a=1; b=2"}), 1);
  EXPECT_EQ(std::ranges::count(headers, P{"Origin", "http://127.0.0.1:4002"}), 1);
  EXPECT_EQ(std::ranges::count(headers, P{"X-Multi", "one"}), 1);
  EXPECT_EQ(std::ranges::count(headers, P{"X-Multi", "two"}), 1);
  EXPECT_EQ(std::ranges::count(headers, P{"Host", "127.0.0.1:" + std::to_string(dev.port)}), 1);
  for (const auto& [n, v] : headers) EXPECT_FALSE(beast::iequals(n, "authorization")) << v;

  // Another bearer token passes; a cookie header of only the program's cookies is not sent;
  // extension methods keep their name.
  const auto b = client.request(
      "PROPFIND", "/echo",
      {{"Authorization", "Bearer someone-else"}, {"Cookie", "qb_owner=x; qb_preview_server=y"}});
  const auto b_body = json::Json::parse(b.body);
  EXPECT_EQ(b_body["method"], "PROPFIND");
  const auto b_headers = echoed(b_body["headers"]);
  EXPECT_EQ(std::ranges::count(b_headers, P{"Authorization", "Bearer someone-else"}), 1);
  for (const auto& [n, v] : b_headers) EXPECT_FALSE(beast::iequals(n, "cookie")) << v;

  // The dev server's cookies reach the browser except those named like the program's own; its
  // caching header is replaced.
  const auto c = client.request("GET", "/small");
  EXPECT_EQ(c.body, "hello");
  EXPECT_EQ(all(c, "set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(all(c, "cache-control"), (std::vector<std::string>{"no-store"}));
  EXPECT_EQ(c.header("x-dev"), "yes");
  // Redirects are passed on, not followed; owner mode leaves Location as it is.
  const auto d = client.request("GET", "/redirect");
  EXPECT_EQ(d.status, 302u);
  EXPECT_EQ(d.header("location"),
            "http://localhost:" + std::to_string(dev.port) + "/login?x=1#top");
}

TEST_F(PreviewProxyTest, LargeBodiesArriveWholeWithAndWithoutALength) {
  serve();
  WebClient client(port());
  const std::size_t big = 8u << 20;
  const auto sized = client.request("GET", "/bytes?n=" + std::to_string(big));
  EXPECT_EQ(sized.status, 200u);
  EXPECT_EQ(sized.header("content-length"), std::to_string(big));
  EXPECT_FALSE(sized.chunked);
  EXPECT_EQ(sized.body.size(), big);
  EXPECT_TRUE(is_pattern(sized.body));

  const auto chunked = client.request("GET", "/chunked?n=5000000");
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.body.size(), 5000000u);
  EXPECT_TRUE(is_pattern(chunked.body));

  // HEAD is forwarded as HEAD and keeps the length of the body it leaves out.
  const auto head = client.request("HEAD", "/bytes?n=1000");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());
  // The connection still serves the next request.
  EXPECT_EQ(client.request("GET", "/bytes?n=3").body, "abc");
  // A HEAD answer without a length stays without one: the empty body left out is not its size.
  const auto head_chunked = client.request("HEAD", "/chunked?n=100");
  EXPECT_EQ(head_chunked.status, 200u);
  EXPECT_EQ(head_chunked.header("content-length"), "");
  EXPECT_EQ(client.request("GET", "/bytes?n=2").body, "ab");
}

TEST_F(PreviewProxyTest, ThePathPrefixIsRemovedOnlyAsAWholePathSegment) {
  serve(false, {}, {}, "/app");
  WebClient client(port());
  const std::pair<std::string, std::string> cases[] = {
      {"/app/echo?q=1", "/echo?q=1"},
      {"/app", "/"},
      {"/app?x=1", "/?x=1"},
      {"/apple/echo", "/apple/echo"},
  };
  for (const auto& [sent, arrives] : cases) {
    const auto a = client.request("GET", sent);
    if (a.status == 404u) {
      EXPECT_EQ(a.body, "not found: " + arrives) << sent;
    } else {
      EXPECT_EQ(json::Json::parse(a.body)["url"], arrives) << sent;
    }
  }
}

TEST_F(PreviewProxyTest, KeptConnectionsTheDevServerClosedAreNotUsed) {
  serve();
  WebClient client(port());
  // The exchange leaves its connection to the dev server kept for the next.
  EXPECT_EQ(client.request("GET", "/bytes?n=2").body, "ab");
  EXPECT_EQ(dev.get("/close-idle").body, "closed");
  // A POST is never sent twice, so it must not meet a closed connection at all.
  const auto post = client.request("POST", "/echo", {}, "xyz");
  EXPECT_EQ(post.status, 200u) << post.body;
  EXPECT_EQ(json::Json::parse(post.body)["length"], 3);
  // A GET may meet one, and is sent again on a new connection.
  EXPECT_EQ(client.request("GET", "/bytes?n=3").body, "abc");
  EXPECT_EQ(dev.get("/close-idle").body, "closed");
  EXPECT_EQ(client.request("GET", "/bytes?n=4").body, "abcd");
}

TEST_F(PreviewProxyTest, ARequestTheDevServerDropsOnAKeptConnection) {
  serve();
  // Two exchanges at once leave two connections kept.
  WebClient first(port());
  WebClient second(port());
  first.send("GET", "/hold?name=two");
  second.send("GET", "/hold?name=two");
  ASSERT_TRUE(testing::eventually([&] { return dev.get("/held?name=two").body == "2"; }));
  EXPECT_EQ(dev.get("/release?name=two").body, "2");
  EXPECT_EQ(first.receive().body, "released");
  EXPECT_EQ(second.receive().body, "released");
  ASSERT_TRUE(testing::eventually([&] { return router->proxy.kept_connections() == 2; }));

  // The dev server resets whatever comes on a kept connection: a GET is sent once more, on a
  // new connection (not the other kept one).
  EXPECT_EQ(dev.get("/drop-next?n=2").body, "armed");
  EXPECT_EQ(first.request("GET", "/bytes?n=3").body, "abc");
  EXPECT_EQ(dev.get("/arrived?path=/bytes").body, "2");

  // A POST goes out once: on a new connection, never on a kept one the dev server may drop.
  EXPECT_EQ(dev.get("/drop-next?n=1").body, "armed");
  const auto post = first.request("POST", "/echo", {}, "xyz");
  EXPECT_EQ(post.status, 200u) << post.body;
  EXPECT_EQ(dev.get("/arrived?path=/echo").body, "1");
  EXPECT_EQ(dev.get("/drop-next?n=0").body, "armed");

  // Connections the dev server closed are dropped when a request looks for a kept one.
  EXPECT_EQ(dev.get("/close-idle").body, "closed");
  EXPECT_EQ(second.request("GET", "/bytes?n=1").body, "a");
  EXPECT_EQ(router->proxy.kept_connections(), 1u);
}

TEST_F(PreviewProxyTest, EventStreamPiecesPassBeforeTheStreamEnds) {
  serve();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port()});
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  asio::write(socket, asio::buffer(req));
  std::string got;
  char buf[4096];
  while (got.find("data: one") == std::string::npos) {
    const auto n = socket.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_EQ(got.find("data: two"), std::string::npos);
  EXPECT_EQ(dev.get("/release?name=events").body, "1");
  while (got.find("data: two") == std::string::npos) {
    const auto n = socket.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos) << got;
}

TEST_F(PreviewProxyTest, SharedModeSendsOnlyTheFixedHeadersBothWays) {
  serve(/*shared=*/true);
  WebClient client(port());
  const auto post = client.request("POST", "/echo", {}, "x");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_EQ(post.header("content-type"), "");
  EXPECT_EQ(post.body, "Quillbay shared Server Preview only supports GET and HEAD requests.");
  EXPECT_EQ(post.header("cache-control"), "no-store");

  const auto upgrade = client.request("GET", "/echo", {{"Upgrade", "h2c"}});
  EXPECT_EQ(upgrade.status, 501u);

  const auto echo = client.request("GET", "/echo",
                                   {{"Cookie", "a=1"},
                                    {"Authorization", "Basic eDp5"},
                                    {"Accept-Encoding", "gzip"},
                                    {"Origin", "http://127.0.0.1:4002"},
                                    {"Accept", "text/html"}});
  const auto headers = echoed(json::Json::parse(echo.body)["headers"]);
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(beast::iequals(n, "host") ? "host" : n);
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "host"}));

  const auto small = client.request("GET", "/small");
  EXPECT_EQ(small.body, "hello");
  EXPECT_TRUE(all(small, "set-cookie").empty());
  EXPECT_EQ(all(small, "cache-control"), (std::vector<std::string>{"no-store"}));
  EXPECT_EQ(small.header("etag"), "\"v1\"");
  EXPECT_EQ(small.header("last-modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(small.header("content-type"), "text/plain");
  EXPECT_EQ(small.header("x-dev"), "");

  const auto redirect = client.request("GET", "/redirect");
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.header("location"), "/login?x=1#top");

  const auto head = client.request("HEAD", "/bytes?n=42");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "42");
}

TEST_F(PreviewProxyTest, UnreachableDevServerAnswers502WithItsAddress) {
  const auto down = closed_port();
  serve(false, {}, down);
  WebClient client(port());
  const auto a = client.request("GET", "/");
  EXPECT_EQ(a.status, 502u);
  EXPECT_TRUE(
      a.body.starts_with("Server Preview upstream 127.0.0.1:" + std::to_string(down) + " error: "))
      << a.body;
  EXPECT_EQ(a.header("cache-control"), "no-store");

  WebClient ws_client(port());
  const auto w = ws_client.request("GET", "/socket",
                                   {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(w.status, 502u);
  EXPECT_TRUE(w.body.starts_with("Server Preview upstream 127.0.0.1:" + std::to_string(down) +
                                 " WebSocket error: "))
      << w.body;
}

TEST_F(PreviewProxyTest, IdleLimitEndsAnExchangeThatStopsMoving) {
  ProxyLimits limits;
  limits.idle = 400ms;
  serve(false, limits);
  // No answer at all: 502 naming the wait.
  WebClient client(port());
  const auto a = client.request("GET", "/hold?name=never");
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, "Server Preview upstream 127.0.0.1:" + std::to_string(dev.port) +
                        " error: timed out waiting for the dev server");
  // Half of a small body, which is read whole before answering: 502 as well.
  const auto small = WebClient(port()).request("GET", "/silent?n=10");
  EXPECT_EQ(small.status, 502u);
  EXPECT_EQ(small.body, a.body);
  // Half of a large body, already streaming: the browser's answer is cut short, never passed
  // on as complete.
  WebClient cut(port());
  cut.send("GET", "/silent?n=1000000");
  EXPECT_ANY_THROW(cut.receive());
  EXPECT_TRUE(testing::eventually([&] { return router->proxy.in_flight() == 0; }));
  dev.get("/release?name=never");
  dev.get("/release?name=silent");
}

TEST_F(PreviewProxyTest, ExchangesBeyondTheBoundAreRefusedUntilOneEnds) {
  ProxyLimits limits;
  limits.max_concurrent = 2;
  serve(false, limits);
  WebClient first(port());
  WebClient second(port());
  first.send("GET", "/hold?name=bound");
  second.send("GET", "/hold?name=bound");
  ASSERT_TRUE(testing::eventually([&] { return dev.get("/held?name=bound").body == "2"; }));
  WebClient third(port());
  const auto refused = third.request("GET", "/bytes?n=1");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "Server Preview upstream 127.0.0.1:" + std::to_string(dev.port) +
                              " error: too many requests in flight");
  EXPECT_EQ(dev.get("/release?name=bound").body, "2");
  EXPECT_EQ(first.receive().body, "released");
  EXPECT_EQ(second.receive().body, "released");
  EXPECT_EQ(third.request("GET", "/bytes?n=1").body, "a");
}

// A browser-side websocket client on the proxy's listener.
struct Browser {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;

  Browser(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
          const std::string& target = "/socket?x=1") {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.insert(n, v);
    }));
    ws.handshake(answer, "127.0.0.1:" + std::to_string(port), target);
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

TEST_F(PreviewProxyTest, WebSocketRelaysMessagesBothWaysWithTheChosenProtocol) {
  serve();
  Browser browser(port(), {{"Sec-WebSocket-Protocol", "p1, p2"},
                           {"Cookie", "a=1; qb_owner=tok-1"},
                           {"Authorization", "Bearer tok-1"},
                           {"X-Extra", "kept"}});
  EXPECT_EQ(browser.answer[beast::http::field::sec_websocket_protocol], "p2");
  EXPECT_EQ(browser.answer[beast::http::field::cache_control], "no-store");
  const auto hello = json::Json::parse(browser.read());
  EXPECT_EQ(hello["url"], "/socket?x=1");
  EXPECT_EQ(hello["protocol"], "p2");
  const auto headers = echoed(hello["headers"]);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(std::ranges::count(headers, P{"Cookie", "a=1"}), 1);
  EXPECT_EQ(std::ranges::count(headers, P{"X-Extra", "kept"}), 1);
  for (const auto& [n, v] : headers) {
    EXPECT_FALSE(beast::iequals(n, "authorization")) << v;
    EXPECT_FALSE(beast::iequals(n, "sec-websocket-extensions")) << v;
  }

  browser.ws.text(true);
  browser.ws.write(asio::buffer(std::string("h\xc3\xa9llo \xe2\x9c\x93")));
  EXPECT_EQ(browser.read(), "echo:h\xc3\xa9llo \xe2\x9c\x93");
  const std::string bytes("\x00\x01\xff\x80", 4);
  browser.ws.binary(true);
  browser.ws.write(asio::buffer(bytes));
  EXPECT_EQ(browser.read(), bytes);
  EXPECT_TRUE(browser.ws.got_binary());

  // The browser's close reaches the dev server without its code and reason.
  browser.ws.close({websocket::close_code::normal, "bye"});
  EXPECT_TRUE(testing::eventually([&] { return dev.get("/last-close").body != "null"; }));
  EXPECT_EQ(json::Json::parse(dev.get("/last-close").body),
            json::Json::parse(R"({"code":1005,"reason":""})"));
}

TEST_F(PreviewProxyTest, WebSocketPingsAreRelayedBothWays) {
  serve();
  Browser browser(port(), {});
  (void)browser.read();
  std::vector<std::string> pings;
  browser.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pings.emplace_back(payload.data(), payload.size());
  });

  // The browser's ping reaches the dev server as a ping with its payload.
  browser.ws.ping(websocket::ping_data("from-browser"));
  EXPECT_TRUE(testing::eventually([&] { return dev.get("/last-ping").body != "null"; }));
  EXPECT_EQ(json::Json::parse(dev.get("/last-ping").body), "from-browser");

  // The dev server's ping reaches the browser (seen while it reads the messages that follow).
  browser.ws.text(true);
  browser.ws.write(asio::buffer(std::string("ping-me")));
  EXPECT_EQ(browser.read(), "pinged");
  browser.ws.write(asio::buffer(std::string("after")));
  EXPECT_EQ(browser.read(), "echo:after");
  EXPECT_EQ(pings, std::vector<std::string>{"from-dev"});
}

TEST_F(PreviewProxyTest, WebSocketEndsWhenTheDevServerCloses) {
  serve();
  Browser browser(port(), {});
  EXPECT_EQ(browser.answer.count(beast::http::field::sec_websocket_protocol), 0u);
  (void)browser.read();
  browser.ws.text(true);
  browser.ws.write(asio::buffer(std::string("close-me")));
  beast::flat_buffer b;
  beast::error_code ec;
  browser.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  // As the dev server's close, without a status code and reason.
  EXPECT_EQ(browser.ws.reason().code, websocket::close_code::none);
  EXPECT_EQ(browser.ws.reason().reason, "");
}

TEST_F(PreviewProxyTest, WebSocketEndsWhenTheDevServerStopsReading) {
  ProxyLimits limits;
  limits.idle = 400ms;
  serve(false, limits);
  Browser browser(port(), {});
  (void)browser.read();
  browser.ws.text(true);
  browser.ws.write(asio::buffer(std::string("stall")));
  // Its pings go unanswered: the relay ends and the browser is closed, well before the
  // browser's own read limit.
  const auto start = std::chrono::steady_clock::now();
  beast::flat_buffer b;
  beast::error_code ec;
  browser.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(testing::eventually([&] { return router->proxy.in_flight() == 0; }));
}

TEST_F(PreviewProxyTest, AnOpenWebSocketCountsAgainstTheBound) {
  ProxyLimits limits;
  limits.max_concurrent = 1;
  serve(false, limits);
  {
    Browser browser(port(), {});
    (void)browser.read();
    EXPECT_EQ(router->proxy.in_flight(), 1u);
    const auto refused = WebClient(port()).request("GET", "/bytes?n=1");
    EXPECT_EQ(refused.status, 503u);
    browser.ws.close({});
  }
  EXPECT_TRUE(testing::eventually([&] { return router->proxy.in_flight() == 0; }));
  EXPECT_EQ(WebClient(port()).request("GET", "/bytes?n=1").body, "a");
}

TEST_F(PreviewProxyTest, UpgradesThatAreNoWebSocketAreRefusedBeforeTheDevServer) {
  serve();
  WebClient client(port());
  const auto h2c = client.request("GET", "/echo", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}});
  EXPECT_EQ(h2c.status, 400u);
  EXPECT_EQ(h2c.body, "`Upgrade` header did not include 'websocket'");
  const auto post =
      client.request("POST", "/echo", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "x");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "Request method must be `GET`");
}

}  // namespace
}  // namespace qb::server::preview::proxy
