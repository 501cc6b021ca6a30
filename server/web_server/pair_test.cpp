/*
 * Exercises the locality check, the Origin check, the owner cookie and the pairing handlers by
 * calling them directly, without a listener. Requests are built by request_from, and the coroutine
 * handlers are driven to completion with Runtime::block_on. Pairing and owner sessions sit in
 * stores reached through free functions, so they are shared by the handlers and the tests' own
 * calls. The steps inside the long pairing test therefore depend on their order: start, pending,
 * completion through the channel, verified, revoked.
 */
#include "server/web_server/pair.h"

#include <gtest/gtest.h>

#include "core/auth/pair/owner_sessions.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"

namespace qb::server::web_server {
namespace {

// As long as an owner session value (64 characters), so the tests compare the two for difference
// and not by length alone.
const std::string kToken(64, 'a');

// The token goes into request.auth, the side the handlers compare against. It does not count as
// presented by the client; for that a test adds an Authorization header.
Request request_from(std::string peer, std::vector<http::Header> headers, std::string query = {}) {
  Request request;
  request.peer = boost::asio::ip::make_address(peer);
  request.headers = std::move(headers);
  request.query = std::move(query);
  request.auth.api_token = kToken;
  return request;
}

std::vector<std::string> set_cookies(const Response& response) {
  std::vector<std::string> out;
  for (const auto& h : response.headers) {
    if (h.name == "Set-Cookie") out.push_back(h.value);
  }
  return out;
}

// Takes the second cookie, since the first is the clear at the root path. For "qb_owner=v1;
// Path=/qb/" the prefix is 9 long and the first ";" is at 11, so two characters, "v1", are
// returned. A cleared cookie gives an empty string.
std::string owner_value(const Response& response) {
  const auto cookies = set_cookies(response);
  EXPECT_EQ(cookies.size(), 2U);
  // EXPECT_EQ does not leave the function, so this guards the index below.
  if (cookies.size() != 2) return {};
  const std::string prefix = "qb_owner=";
  const auto end = cookies[1].find(';');
  return cookies[1].substr(prefix.size(), end - prefix.size());
}

TEST(PairLocality, LoopbackHostsAndDirectLocalRequests) {
  // This host check is laxer than host_names_listener: "localhost:+80" and surrounding blanks pass
  // here. An IPv6 address needs brackets before a port can follow, so "::1" passes and "::1:80"
  // does not.
  const std::pair<std::string, bool> hosts[] = {
      {"LOCALHOST", true},   {"[::1]:8080", true},       {"127.0.0.1:12358", true},
      {"::1", true},         {" localhost ", true},      {"localhost:+80", true},
      {"localhost:", false}, {"localhost:70000", false}, {"example.com", false},
      {"[::2]:80", false},   {"127.0.0.2", false},       {"::1:80", false},
      {"", false},
  };
  for (const auto& [host, want] : hosts)
    EXPECT_EQ(web_server::auth::is_loopback_host(host), want) << host;

  struct Case {
    std::string name;
    std::string peer;
    std::vector<http::Header> headers;
    bool local;
  };
  const Case cases[] = {
      {"loopback v4", "127.0.0.1", {{"Host", "127.0.0.1:12358"}}, true},
      {"loopback range", "127.9.9.9", {{"Host", "localhost"}}, true},
      {"loopback v6", "::1", {{"Host", "[::1]:12358"}}, true},
      {"mapped v4 is not v6 loopback", "::ffff:127.0.0.1", {{"Host", "localhost"}}, false},
      {"remote peer", "10.0.0.2", {{"Host", "localhost"}}, false},
      {"no host", "127.0.0.1", {}, false},
      {"foreign host", "127.0.0.1", {{"Host", "evil.example"}}, false},
      {"non-ASCII host", "127.0.0.1", {{"Host", "localhost\x80"}}, false},
      {"forwarded", "127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", "1.2.3.4"}}, false},
      {"empty proxy header", "127.0.0.1", {{"Host", "localhost"}, {"forwarded", ""}}, false},
      {"funnel", "127.0.0.1", {{"Host", "localhost"}, {"Tailscale-Funnel-Request", "?1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_direct_local_request(request_from(c.peer, c.headers)), c.local) << c.name;
  }
}

TEST(PairOrigin, AllowsAbsentLocalAndTunnelOriginsOnly) {
  // The trailing "/" shows that the listed URLs are parsed before they are compared. With https
  // the port defaults to 443, so the origin with ":443" matches as well, while http on the same
  // host differs in both scheme and port.
  const std::vector<std::string> tunnels = {"https://abc.trycloudflare.com/"};
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:12358", true},
      {"http://localhost:12358/", true},
      {"http://[::1]:12358", true},
      {"http://localhost:5181", false},
      {"https://abc.trycloudflare.com", true},
      {"https://abc.trycloudflare.com:443", true},
      {"http://localhost:9999", false},
      {"https://localhost:12358", false},
      {"https://evil.example", false},
      {"http://abc.trycloudflare.com", false},
      {"null", false},
  };
  for (const auto& [origin, want] : cases) {
    std::vector<http::Header> headers;
    // No header at all is allowed, whereas the text "null" is a header that does not parse and is
    // refused.
    if (origin) headers.push_back({"Origin", *origin});
    EXPECT_EQ(origin_allowed(headers, 12358, tunnels), want) << origin.value_or("(none)");
  }
}

TEST(PairCookies, CookiesAreStrictAndClearTheRootPathFirst) {
  const auto set = pair::owner_cookie_headers(std::string("v1"));
  EXPECT_EQ(set[0], "qb_owner=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(set[1], "qb_owner=v1; Path=/qb/; Secure; HttpOnly; SameSite=Strict");
  const auto cleared = pair::owner_cookie_headers(std::nullopt);
  // The root path is cleared in the same way whether a value is set or not.
  EXPECT_EQ(cleared[0], set[0]);
  EXPECT_EQ(cleared[1], "qb_owner=; Path=/qb/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");

  // Blanks around name and value are trimmed, so the middle piece gives "xyz". The request after
  // it checks that "qb" is not taken for a shortened qb_owner.
  const auto request = request_from("127.0.0.1", {{"Cookie", "a=1; qb_owner = xyz ;b=2"}});
  EXPECT_EQ(pair::owner_cookie_value(request), "xyz");
  EXPECT_FALSE(pair::owner_cookie_value(request_from("127.0.0.1", {{"Cookie", "qb=1"}})));
}

TEST(PairEndpoints, ADevicePairsThroughAChannelAndGetsARevocableOwnerSession) {
  rt::Runtime runtime;
  WebServerState state;
  state.port = 12358;
  // The handlers take the request by reference and may suspend, so the lambda owns it by value
  // until block_on has returned.
  auto call = [&](auto handler, Request request) {
    return runtime.block_on(handler(state, request));
  };
  // The peer is a loopback address, as it is behind a tunnel, but the foreign Host and the
  // forwarding header make the request count as remote, so it gets a cookie with a value.
  const std::vector<http::Header> remote = {{"Host", "abc.trycloudflare.com"},
                                            {"X-Forwarded-For", "203.0.113.9"}};

  const Response started = call(pair::handle_start, request_from("127.0.0.1", remote));
  ASSERT_EQ(started.status, 200U);
  EXPECT_EQ(started.header("cache-control"), "no-store");
  const auto body = json::parse(started.body);
  ASSERT_TRUE(body);
  const std::string code = (*body)["code"];
  const std::string sid = (*body)["sid"];
  // Comparing the whole text also fixes the key order and the compact form of the JSON.
  EXPECT_EQ(started.body, R"({"code":")" + code + R"(","sid":")" + sid + R"("})");
  ASSERT_EQ(code.size(), 6U);

  // Polls the same pairing with different headers, so that only the locality of the request
  // changes.
  auto status = [&](std::vector<http::Header> headers) {
    return call(pair::handle_status, request_from("127.0.0.1", std::move(headers), "sid=" + sid));
  };
  Response pending = status(remote);
  EXPECT_EQ(pending.body, R"({"status":"pending"})");
  EXPECT_TRUE(set_cookies(pending).empty());

  // The code is accepted with blanks and a line break around it, as a chat message may carry them.
  ASSERT_TRUE(qb::auth::pair::complete_from_channel("  " + code + "\n"));
  const Response verified = status(remote);
  ASSERT_EQ(verified.status, 200U);
  EXPECT_EQ(verified.body, R"({"status":"verified","token":")" + kToken + R"("})");
  EXPECT_EQ(verified.header("cache-control"), "no-store");
  // The cookie carries an owner session, never the token; every poll gets the same one.
  const std::string owner = owner_value(verified);
  EXPECT_EQ(owner.size(), 64U);
  EXPECT_NE(owner, kToken);
  EXPECT_EQ(owner_value(status(remote)), owner);
  const auto with_cookie = request_from("127.0.0.1", {{"Cookie", "qb_owner=" + owner}});
  EXPECT_TRUE(pair::has_owner_session(with_cookie));

  // A direct local request gets the cookie cleared at both paths.
  const Response local = status({{"Host", "127.0.0.1:12358"}});
  // This request carried no cookie, so nothing was revoked and the owner session is still live for
  // the revocation below.
  EXPECT_EQ(set_cookies(local),
            (std::vector<std::string>{pair::owner_cookie_headers(std::nullopt)[0],
                                      pair::owner_cookie_headers(std::nullopt)[1]}));

  // Revoked sessions are refused from then on.
  EXPECT_TRUE(qb::auth::pair::owner_sessions().revoke(owner));
  EXPECT_FALSE(pair::has_owner_session(with_cookie));
  EXPECT_FALSE(pair::has_owner_session(request_from("127.0.0.1", {{"Cookie", "qb_owner="}})));

  // Unknown sessions read expired; a missing sid is refused before anything else.
  EXPECT_EQ(call(pair::handle_status, request_from("127.0.0.1", remote, "sid=nope")).body,
            R"({"status":"expired"})");
  EXPECT_EQ(call(pair::handle_status, request_from("127.0.0.1", remote)).status, 400U);

  // A foreign origin reads and starts nothing.
  auto foreign = remote;
  // The sid has been verified by now, so the 403 from the status handler shows that the origin is
  // checked before the status is reported.
  foreign.push_back({"Origin", "https://evil.example"});
  for (auto handler : {pair::handle_start, pair::handle_status}) {
    const Response refused = call(handler, request_from("127.0.0.1", foreign, "sid=" + sid));
    EXPECT_EQ(refused.status, 403U);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(refused.headers.empty());
  }

  // With the API token gone from the state a verified status cannot be answered.
  auto no_token = request_from("127.0.0.1", remote, "sid=" + sid);
  // The verified sid takes the request past the pending and expired answers to the token check.
  no_token.auth.api_token.clear();
  EXPECT_EQ(call(pair::handle_status, std::move(no_token)).status, 500U);
  runtime.stop();
}

TEST(PairEndpoints, TooManyPendingSessionsAnswer429) {
  // Calling start_answer directly gives the refusal without filling the store with pending
  // sessions.
  const Response refused = pair::start_answer(std::nullopt);
  EXPECT_EQ(refused.status, 429U);
  EXPECT_EQ(refused.body, R"({"error":"Too many pending pairing requests. Try again shortly."})");
  EXPECT_EQ(refused.header("retry-after"), "60");
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  EXPECT_EQ(refused.header("content-type"), "application/json");
}

TEST(PairEndpoints, CompleteNeedsTheBearerHeaderAndGivesAFreshOwnerSession) {
  rt::Runtime runtime;
  // Left at its defaults, since handle_complete does not use the state.
  WebServerState state;
  auto complete = [&](Request request) {
    return runtime.block_on(pair::handle_complete(state, request));
  };
  // The Forwarded header and the foreign Host make this a remote request despite the loopback
  // peer.
  const std::vector<http::Header> remote = {{"Host", "abc.ts.net"}, {"Forwarded", "for=x"}};

  struct Refused {
    std::string name;
    std::vector<http::Header> headers;
    std::string query;
  };
  // The wrong bearer has the right length, so only its content can refuse it. The scheme is
  // accepted as "Bearer" and "bearer", both used below, but not in capitals.
  const Refused refusals[] = {
      {"query token only", remote, "token=" + kToken},
      {"wrong bearer", {{"Authorization", "Bearer " + std::string(64, 'b')}}, ""},
      {"capitalised scheme", {{"Authorization", "BEARER " + kToken}}, ""},
  };
  for (const auto& r : refusals) {
    const Response answer = complete(request_from("127.0.0.1", r.headers, r.query));
    EXPECT_EQ(answer.status, 401U) << r.name;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << r.name;
    EXPECT_TRUE(set_cookies(answer).empty()) << r.name;
  }

  auto bearer = remote;
  bearer.push_back({"Authorization", "bearer " + kToken});
  const Response first = complete(request_from("127.0.0.1", bearer));
  EXPECT_EQ(first.status, 204U);
  const std::string owner = owner_value(first);
  EXPECT_NE(owner, kToken);
  // Each completion issues a session of its own, unlike the status polls, which repeat the one
  // tied to their sid.
  EXPECT_NE(owner_value(complete(request_from("127.0.0.1", bearer))), owner);

  // Locally the cookie is cleared, and the session it held is revoked.
  const Response local = complete(request_from("127.0.0.1", {{"Host", "localhost:12358"},
                                                             {"Authorization", "Bearer " + kToken},
                                                             {"Cookie", "qb_owner=" + owner}}));
  EXPECT_EQ(local.status, 204U);
  // Index 1 is the cookie at /qb/, the path where the owner session was set.
  EXPECT_EQ(set_cookies(local)[1], pair::owner_cookie_headers(std::nullopt)[1]);
  EXPECT_FALSE(qb::auth::pair::owner_sessions().valid(owner));
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::web_server
