/*
 * Checks the two stages by which the head of an HTTP request is judged. The parser set up by
 * prepare_parser reads the bytes in parse_head, and malformed_status turns its error into a status
 * to answer, or into none. A head that parses becomes a request through request_from_head, and
 * check_head may then refuse it for its host, its target or its number of fields. The host rule is
 * also tested alone. Each test is built around a table of inputs with their expected results.
 */
#include "server/web_server/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace qb::server::web_server {
namespace {

// A loopback name counts only with the bound port, 12358 here. A tunnel's host counts with the
// port of its own URL: https without a port means 443, so abc.trycloudflare.com passes bare or
// with :443 and fails with :80, while box.tail1.ts.net passes with :8443 and fails with :443.
TEST(RequestHead, HostMustNameThisListener) {
  const std::vector<std::string> tunnels{"https://abc.trycloudflare.com/",
                                         "http://box.tail1.ts.net:8443"};
  const struct {
    std::string_view host;
    bool admitted;
  } cases[] = {
      {"127.0.0.1:12358", true},
      {"localhost:12358", true},
      {"LocalHost:12358", true},
      {"[::1]:12358", true},
      {"abc.trycloudflare.com", true},
      {"ABC.trycloudflare.com:443", true},
      {"box.tail1.ts.net:8443", true},
      {"127.0.0.1", false},  // port 80 is not the bound port
      {"localhost:12359", false},
      {"localhost:012358x", false},
      {"localhost:", false},
      {"::1", false},
      {"[::1]", false},
      {"127.0.0.2:12358", false},
      {"0.0.0.0:12358", false},
      {"localhost.:12358", false},
      {"user@localhost:12358", false},
      {"evil.example:12358", false},
      {"evil.example", false},
      {"abc.trycloudflare.com:80", false},
      {"box.tail1.ts.net:443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_names_listener(c.host, 12358, tunnels), c.admitted) << c.host;
  }
  // Port 80 may be left out, as browsers do.
  EXPECT_TRUE(host_names_listener("localhost", 80, {}));
  EXPECT_TRUE(host_names_listener("127.0.0.1:80", 80, {}));
}

// The heads the parser refuses are answered, never dropped: 431 for a head over its limit, 400
// for everything malformed; a head that simply ends is not answered.
TEST(RequestHead, MalformedHeadsGet400Or431) {
  // 3000 lines of 30 to 33 bytes come to 97,890 bytes, so the fields together pass the head limit
  // though each line is short.
  const std::string fields = [] {
    std::string out;
    for (int i = 0; i < 3000; ++i)
      out += "X-Field-" + std::to_string(i) + ": value value value\r\n";
    return out;
  }();
  const struct {
    std::string name;
    // The two heads with a NUL are built with an explicit length, 29 and 30 bytes, because a plain
    // literal would end at the NUL and the case would test a cut head instead.
    std::string head;
    std::optional<unsigned> status;
  } cases[] = {
      {"bad request line", "GET  /qb/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no version", "GET /qb/\r\nHost: h\r\n\r\n", 400},
      {"bad method", "G(T /qb/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"NUL in a field", std::string("GET /qb/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 29), 400},
      {"NUL in the target", std::string("GET /q\0b HTTP/1.1\r\nHost: h\r\n\r\n", 30), 400},
      {"bare line feeds", "GET /qb/ HTTP/1.1\nHost: h\n\n", 400},
      {"two lengths", "POST /qb/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"bad length", "POST /qb/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"length and chunks",
       "POST /qb/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"oversized target", "GET /qb/" + std::string(70'000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"oversized fields", "GET /qb/ HTTP/1.1\r\n" + fields + "\r\n", 431},
      {"head cut short", "GET /qb/ HTTP/1.1\r\nHost:", std::nullopt},
  };
  for (const auto& c : cases) {
    // A parser keeps the state of the head it has read, so each case needs a new one.
    RequestParser parser;
    prepare_parser(parser);
    const auto ec = parse_head(c.head, parser);
    EXPECT_TRUE(ec) << c.name;
    EXPECT_EQ(malformed_status(ec), c.status) << c.name << ": " << ec.message();
  }
  // A chunked body with broken framing.
  RequestParser parser;
  prepare_parser(parser);
  const std::string chunked =
      "POST /qb/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n";
  // The head is well formed, so the error can only come from the body: zz is no hexadecimal chunk
  // size.
  ASSERT_FALSE(parse_head(chunked, parser));
  boost::system::error_code ec;
  const auto body = std::string_view(chunked).substr(chunked.find("\r\n\r\n") + 4);
  parser.put(boost::asio::buffer(body.data(), body.size()), ec);
  EXPECT_EQ(malformed_status(ec), 400u) << ec.message();
  // A body over its limit is a parser error too, but not a malformed message, so no status is
  // given for it.
  EXPECT_EQ(malformed_status(boost::beast::http::error::body_limit), std::nullopt);
}

TEST(RequestHead, TheListenerRefusesBadHostsAndTargetsItself) {
  // The parse must succeed here, so that a refusal in the table comes from check_head and not from
  // the parser.
  auto head_of = [](std::string text) {
    RequestParser parser;
    prepare_parser(parser);
    EXPECT_FALSE(parse_head(text, parser)) << text;
    return request_from_head(parser.get(), boost::asio::ip::make_address("127.0.0.1"));
  };
  // 101 short fields make 900 bytes, far below the sizes the parser refuses above, so the 431 is
  // for their number.
  const std::string many = [] {
    std::string out;
    for (int i = 0; i < 101; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
  }();
  const struct {
    std::string head;
    std::optional<unsigned> status;
  } cases[] = {
      {"GET /qb/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", std::nullopt},
      {"GET /qb/ HTTP/1.1\r\nHost: evil.example:9\r\n\r\n", 421},
      {"GET /qb/ HTTP/1.1\r\n\r\n", 400},
      {"GET /qb/ HTTP/1.0\r\n\r\n", 400},
      {"GET /qb/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nHost: 127.0.0.1:9\r\n\r\n", 400},
      {"GET http://127.0.0.1:9/qb/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", 400},
      {"GET /qb/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + many + "\r\n", 431},
  };
  for (const auto& c : cases) {
    const auto refusal = check_head(head_of(c.head), 9, {});
    ASSERT_EQ(refusal.has_value(), c.status.has_value()) << c.head;
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status) << c.head;
    }
  }
  // check_head is not called on this head, so its host does not matter; only the flag taken from
  // the upgrade headers does.
  const auto upgrade = head_of(
      "GET /qb/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(upgrade.websocket_upgrade);
  EXPECT_FALSE(head_of("GET /qb/ws HTTP/1.1\r\nHost: h\r\n\r\n").websocket_upgrade);
}

}  // namespace
}  // namespace qb::server::web_server
