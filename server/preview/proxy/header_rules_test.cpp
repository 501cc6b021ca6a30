/*
 * Checks the header rules as plain functions, with no socket or running proxy: headers or a value
 * go in, and the result is compared with the expected list, text or empty optional. Rules with
 * many edge cases run over tables of small cases, while the header filters get one mixed request
 * or answer and compare the complete result, so a header too many fails as well as one missing.
 * The tests share no state and can run in any order. Port 5173 stands for the dev server and
 * "tok-1" for the program's token throughout.
 */
#include "server/preview/proxy/header_rules.h"

#include <gtest/gtest.h>

namespace qb::server::preview::proxy {
namespace {

using http::Headers;

// Covers the two accepted spellings of the scheme, the white space around the token and the near
// misses.
TEST(ProxyHeaderRules, OwnBearerIsOnlyTheApiTokenInEitherSpelling) {
  struct Case {
    std::string value;
    bool own;
  };
  // In the third row the first 7 characters are cut and the remaining "  tok-1 \t" is trimmed to
  // the token. The tab row fails because the prefix needs a space right after the word, and the
  // \x01 row because a control byte rules the value out before any comparison.
  const std::vector<Case> cases = {
      {"Bearer tok-1", true},   {"bearer tok-1", true},  {"Bearer   tok-1 \t", true},
      {"BEARER tok-1", false},  {"Bearer tok-2", false}, {"Basic tok-1", false},
      {"Bearer tok-1x", false}, {"Bearer ", false},      {"Bearer tok-\x01", false},
      {"Bearer\ttok-1", false},
  };
  // Printing the value names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(is_own_bearer(c.value, "tok-1"), c.own) << c.value;
}

TEST(ProxyHeaderRules, ForwardedCookiesLeaveOutTheProgramsOwn) {
  struct Case {
    Headers headers;
    std::optional<std::string> forwarded;
  };
  // The third row splits into "a = 1", an empty piece, "flag" and "qb_owner =x". The space before
  // that last "=" shows that the name is trimmed again before it is compared; the spaces inside "a
  // = 1" are kept.
  const std::vector<Case> cases = {
      {{{"Cookie", "a=1; qb_owner=x; qb_preview_server=y; b=2"}}, "a=1; b=2"},
      {{{"Cookie", "qb_owner=x; qb_preview_server=y"}}, std::nullopt},
      // Pieces are trimmed, pieces without "=" stay, empty pieces go; several headers join.
      {{{"cookie", "  a = 1 ;; flag ; qb_owner =x"}, {"COOKIE", "c=3"}}, "a = 1; flag; c=3"},
      // Other cookies whose names only start like the program's pass.
      {{{"Cookie", "qb_owner2=1; xqb_owner=2"}}, "qb_owner2=1; xqb_owner=2"},
      // A header with a byte outside visible ASCII is skipped whole.
      {{{"Cookie", "a=\xc3\xa9; qb_owner=x"}, {"Cookie", "b=2"}}, "b=2"},
      {{}, std::nullopt},
  };
  // Compares optionals, so an expected nullopt is not met by an empty string: with nothing left,
  // there must be no Cookie header rather than a blank one.
  for (const auto& c : cases) EXPECT_EQ(forwarded_cookie_header(c.headers), c.forwarded);
}

TEST(ProxyHeaderRules, LoopbackLocationsOfTheDevServerBecomeRelative) {
  struct Case {
    std::string location;
    std::optional<std::string> sent;
  };
  // The rows vary one thing at a time: the spelling of the host, what follows the authority, then
  // the port and the host. The 5174 row is loopback too, but it is another server and must stay
  // absolute.
  const std::vector<Case> cases = {
      {"http://localhost:5173/login?x=1#top", "/login?x=1#top"},
      {"http://127.0.0.1:5173/login?x=1#top", "/login?x=1#top"},
      {"http://LOCALHOST:5173/a", "/a"},
      {"http://[::1]:5173/a#", "/a#"},
      {"http://localhost:5173", "/"},
      {"http://localhost:5173?q", "/?q"},
      {"http://localhost:5174/login", "http://localhost:5174/login"},
      {"http://example.com:5173/login", "http://example.com:5173/login"},
      {"/login?x=1", "/login?x=1"},
      {"login", "login"},
      // The default port of the scheme counts as the URL's port.
      {"http://localhost/a", "http://localhost/a"},
  };
  // With 5173 as the port, the row without a port counts as 80 and stays as it is; the two checks
  // below give the matching default port and get a path.
  for (const auto& c : cases) EXPECT_EQ(rewrite_location(c.location, 5173), c.sent) << c.location;
  EXPECT_EQ(rewrite_location("http://localhost/a?b", 80), "/a?b");
  EXPECT_EQ(rewrite_location("https://127.0.0.1/a", 443), "/a");
}

// Mixes headers that must go with ones that must stay, including repeated names.
TEST(ProxyHeaderRules, OwnerRequestKeepsEndToEndHeadersOnly) {
  // Two Authorization values show that the filter looks at the value and not just the name: the
  // program's token goes and "Bearer other" stays.
  const Headers in = {{"Host", "127.0.0.1:9"},
                      {"Accept", "text/html"},
                      {"Connection", "keep-alive"},
                      {"Authorization", "Bearer tok-1"},
                      {"Authorization", "Bearer other"},
                      {"Cookie", "a=1; qb_owner=tok-1"},
                      {"X-Custom", "one"},
                      {"x-custom", "two"},
                      {"Origin", "http://127.0.0.1:4002"},
                      {"Referer", "http://127.0.0.1:4002/page"},
                      {"Transfer-Encoding", "chunked"},
                      {"Expect", "100-continue"},
                      {"Content-Length", "5"},
                      {"Upgrade", "h2c"},
                      {"TE", "trailers"}};
  // The cookie moves to the end because it is rebuilt after the copying loop, and both spellings
  // of X-Custom survive in their order. Origin and Referer pass unchanged.
  const Headers want = {{"Accept", "text/html"},
                        {"Authorization", "Bearer other"},
                        {"X-Custom", "one"},
                        {"x-custom", "two"},
                        {"Origin", "http://127.0.0.1:4002"},
                        {"Referer", "http://127.0.0.1:4002/page"},
                        {"Cookie", "a=1"}};
  EXPECT_EQ(owner_request_headers(in, "tok-1"), want);
}

TEST(ProxyHeaderRules, SharedRequestSendsTheFixedListInItsOrder) {
  // The order differs from the fixed list on purpose, and "accept" comes twice, so that the result
  // shows both the list's order and the choice of the first value.
  const Headers in = {
      {"User-Agent", "ua"},        {"Cookie", "a=1"},      {"Authorization", "Basic x"},
      {"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}, {"Accept", "a/b"},
      {"accept", "second"},        {"Origin", "http://o"}, {"If-None-Match", "\"e\""}};
  // Names come out in the list's lower case. Accept-Encoding, Origin and the credentials are
  // absent because the list does not hold them.
  const Headers want = {
      {"accept", "a/b"}, {"range", "bytes=0-1"}, {"if-none-match", "\"e\""}, {"user-agent", "ua"}};
  EXPECT_EQ(shared_request_headers(in), want);
}

TEST(ProxyHeaderRules, OwnerResponseDropsHopByHopAndTheProgramsCookieNames) {
  // Three of the cookies carry a name beginning with "qb_", one in upper case after a leading
  // space and one that the program does not define, so the prefix decides and not the two known
  // names. "qbx" is the near miss that stays.
  const Headers in = {{"Content-Type", "text/html"},
                      {"Set-Cookie", "a=1; Path=/"},
                      {"Set-Cookie", "b=2"},
                      {"Set-Cookie", "qb_owner=stolen; Path=/qb/"},
                      {"Set-Cookie", " QB_preview_server=x"},
                      {"Set-Cookie", "qb_anything=1"},
                      {"Set-Cookie", "qbx=1"},
                      {"Connection", "close"},
                      {"Transfer-Encoding", "chunked"},
                      {"Cache-Control", "max-age=60"},
                      {"Keep-Alive", "timeout=5"}};
  // "max-age=60" is replaced and not joined: a single Cache-Control remains, at the end.
  const Headers want = {{"Content-Type", "text/html"},
                        {"Set-Cookie", "a=1; Path=/"},
                        {"Set-Cookie", "b=2"},
                        {"Set-Cookie", "qbx=1"},
                        {"Cache-Control", "no-store"}};
  EXPECT_EQ(owner_response_headers(in), want);
}

TEST(ProxyHeaderRules, SharedResponseKeepsTheFixedListAndRewritesLocation) {
  // Holds a repeated Content-Type and headers outside the fixed list, again in another order than
  // the list's.
  const Headers in = {{"Set-Cookie", "a=1"},
                      {"Cache-Control", "public"},
                      {"ETag", "\"v1\""},
                      {"Location", "http://localhost:5173/next?a=b"},
                      {"Content-Type", "text/plain"},
                      {"X-Powered-By", "dev"},
                      {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                      {"Content-Type", "second/value"}};
  // The content type comes first although the input has it after the ETag, and the Location is cut
  // to its path and query because it names localhost at the port passed in.
  const Headers want = {{"content-type", "text/plain"},
                        {"etag", "\"v1\""},
                        {"last-modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                        {"location", "/next?a=b"},
                        {"Cache-Control", "no-store"}};
  EXPECT_EQ(shared_response_headers(in, 5173), want);
  // A Location with a control byte is not sent at all.
  const Headers bad = {{"Location", "http://localhost:5173/a\x7f"}};
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(shared_response_headers(bad, 5173), (Headers{{"Cache-Control", "no-store"}}));
}

TEST(ProxyHeaderRules, WebSocketHandshakePassesProtocolsAndDropsOwnCredentials) {
  // Uses the lower-case "bearer" spelling, so the token must be recognised on the websocket path
  // as well.
  const Headers in = {{"Host", "h"},
                      {"Upgrade", "websocket"},
                      {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Key", "k"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Extensions", "permessage-deflate"},
                      {"Sec-WebSocket-Protocol", "p1, p2"},
                      {"Origin", "http://127.0.0.1:4002"},
                      {"Authorization", "bearer tok-1"},
                      {"Cookie", "qb_preview_server=s; z=9"}};
  // The protocol offer passes as one unsplit value; offered_protocols does the splitting
  // separately. The rebuilt Cookie comes last, without the selecting cookie.
  const Headers want = {
      {"Sec-WebSocket-Protocol", "p1, p2"}, {"Origin", "http://127.0.0.1:4002"}, {"Cookie", "z=9"}};
  EXPECT_EQ(websocket_request_headers(in, "tok-1"), want);
}

TEST(ProxyHeaderRules, SubprotocolIsTheDevServersChoiceAmongTheOffered) {
  // The spaces around p1 and the second header in another case check trimming and gathering over
  // several headers in one go.
  const Headers in = {{"Sec-WebSocket-Protocol", " p1 ,p2"}, {"sec-websocket-protocol", "p3"}};
  const auto offered = offered_protocols(in);
  EXPECT_EQ(offered, (std::vector<std::string>{"p1", "p2", "p3"}));
  // The four calls cover an offered choice, no choice by the dev server, a choice differing only
  // in case and one that was never offered. All but the first leave the browser's answer without a
  // protocol.
  EXPECT_EQ(chosen_protocol("p2", offered), "p2");
  EXPECT_EQ(chosen_protocol(std::nullopt, offered), std::nullopt);
  EXPECT_EQ(chosen_protocol("P2", offered), std::nullopt);
  EXPECT_EQ(chosen_protocol("p9", offered), std::nullopt);
}

TEST(ProxyHeaderRules, HandshakeRefusalsNameTheFirstMissingPiece) {
  // "Upgrade" stands second in its list and starts with a capital, so the accepted case already
  // needs both the splitting and the case-blind comparison.
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "k"}};
  // An empty optional means no refusal, so false is the good outcome here.
  EXPECT_FALSE(check_websocket_handshake("GET", good));
  const auto post = check_websocket_handshake("POST", good);
  // ASSERT and not EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->text, "Request method must be `GET`");
  // `drop` names the header to take out of the good request; `replace`, when set, puts it back
  // with another value, so a row can test a missing header or a wrong one.
  struct Case {
    std::string drop;
    std::optional<std::string> replace;
    std::string text;
  };
  // Each row spoils one header and leaves the others good, so the text shows which check refused
  // the request.
  const std::vector<Case> cases = {
      {"Connection", std::nullopt, "Connection header did not include 'upgrade'"},
      {"Upgrade", "h2c", "`Upgrade` header did not include 'websocket'"},
      {"Sec-WebSocket-Version", "8", "`Sec-WebSocket-Version` header did not include '13'"},
      {"Sec-WebSocket-Key", std::nullopt, "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& g : good) {
      // An exact comparison: a row must spell the name as `good` does, or the request stays intact
      // and the ASSERT below fails.
      if (g.name != c.drop)
        h.push_back(g);
      else if (c.replace)
        h.push_back({g.name, *c.replace});
    }
    const auto refusal = check_websocket_handshake("GET", h);
    ASSERT_TRUE(refusal) << c.drop;
    EXPECT_EQ(refusal->status, 400u);
    EXPECT_EQ(refusal->text, c.text);
  }
}

}  // namespace
}  // namespace qb::server::preview::proxy
