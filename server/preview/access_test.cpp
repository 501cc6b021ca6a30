/*
 * Pins down the access helpers and the ticket store through tables of inputs and expected results.
 * The access tests build requests with chosen headers and call the helpers directly, with no
 * listener running. Owner sessions come from the same owner_sessions() store that is_owner
 * consults, so issuing or revoking one in a test changes what the helper answers. The ticket tests
 * use a TicketStore of their own, in one case with a clock the test moves by hand.
 */
#include "server/preview/access.h"

#include <gtest/gtest.h>

#include "core/auth/pair/owner_sessions.h"
#include "server/preview/preview_test_support.h"
#include "server/preview/tickets.h"

namespace qb::server::preview {
namespace {

using testing::browser_request;
using testing::kApiToken;
using testing::kPagesPort;

TEST(PreviewOwnerAccess, OnlyTheTokenOrALiveOwnerSessionMakeTheOwner) {
  const std::string session = *auth::pair::owner_sessions().issue();
  const std::string revoked = *auth::pair::owner_sessions().issue();
  ASSERT_TRUE(auth::pair::owner_sessions().revoke(revoked));
  std::string near = kApiToken;
  // Same length as the token but with another last character, which holds as long as kApiToken
  // does not itself end in "b".
  near.back() = 'b';
  struct Case {
    std::string name;
    std::vector<http::Header> headers;
    bool owner;
  };
  // The last case sends two Cookie headers: the bad value comes first and decides, although the
  // second holds a live session.
  const Case cases[] = {
      // A browser on this machine is not the owner because of its address or a missing Origin.
      {"local, no credential", {}, false},
      {"bearer token", {{"Authorization", "Bearer " + kApiToken}}, true},
      {"bearer, one character off", {{"Authorization", "Bearer " + near}}, false},
      {"bearer, one character longer", {{"Authorization", "Bearer " + kApiToken + "a"}}, false},
      {"owner session", {{"Cookie", "a=1; qb_owner=" + session}}, true},
      {"revoked session", {{"Cookie", "qb_owner=" + revoked}}, false},
      {"the token is no cookie value", {{"Cookie", "qb_owner=" + kApiToken}}, false},
      {"first cookie of the name wins",
       {{"Cookie", "qb_owner=nope"}, {"Cookie", "qb_owner=" + session}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_owner(browser_request("/qb/preview/u/demo", c.headers)), c.owner) << c.name;
  }
  // Through a tunnel the session still counts.
  auto tunnelled = browser_request("/qb/preview/u/demo", {{"Cookie", "qb_owner=" + session},
                                                          {"X-Forwarded-For", "203.0.113.9"}});
  // Neither the peer address nor the forwarding header is read by is_owner, so a non-loopback peer
  // with a live session still passes.
  tunnelled.peer = boost::asio::ip::make_address("10.1.2.3");
  EXPECT_TRUE(is_owner(tunnelled));
}

TEST(PreviewOwnerAccess, OnlyThePagesOriginOrNoneIsAdmitted) {
  const std::string port = std::to_string(kPagesPort);
  const std::pair<std::string, bool> origins[] = {
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"http://[::1]:" + port, true},
      {"http://127.0.0.1:12358", false},  // the web UI's origin
      {"http://127.0.0.1:12360", false},  // the dev-server proxy's origin
      {"https://127.0.0.1:" + port, false},
      {"quillbay://localhost", false},
      {"http://evil.test:" + port, false},
      {"null", false},
      {"http://127.0.0.1:" + port + "\x01", true},  // not visible ASCII: as if absent
  };
  for (const auto& [origin, allowed] : origins) {
    EXPECT_EQ(pages_origin_allowed(browser_request("/qb/x", {{"Origin", origin}}), kPagesPort),
              allowed)
        << origin;
  }
  EXPECT_TRUE(pages_origin_allowed(browser_request("/qb/x"), kPagesPort));
}

TEST(PreviewOwnerAccess, LoopbackHostNames) {
  // The name comes back in lower case and without its port. The \x7F byte (DEL) lies outside
  // visible ASCII, so that Host is treated like a missing one and gives the default.
  const std::pair<std::optional<std::string>, std::string> hosts[] = {
      {"LOCALHOST:12358", "localhost"},   {"localhost", "localhost"},
      {"[::1]:12358", "[::1]"},           {"::1", "[::1]"},
      {"localhost.example", "127.0.0.1"}, {"127.0.0.1:5", "127.0.0.1"},
      {std::nullopt, "127.0.0.1"},        {"local\x7Fhost", "127.0.0.1"},
  };
  for (const auto& [host, want] : hosts) {
    // Built bare rather than with browser_request, so that the nullopt case is sure to carry no
    // Host header.
    web_server::Request request;
    if (host) request.headers.push_back({"Host", *host});
    EXPECT_EQ(loopback_host(request), want) << host.value_or("(none)");
  }
}

TEST(PreviewOwnerAccess, LoginRedirectNamesTheRequestedPageOnTheDaemonsOrigin) {
  const std::string ui = "http://127.0.0.1:12358";
  // The third target already holds "%25". Its percent sign is encoded again, giving "%2525", so
  // that decoding next once yields the target exactly as the client sent it.
  const std::pair<std::string, std::string> targets[] = {
      {"/qb/preview/u/demo", "%2Fqb%2Fpreview%2Fu%2Fdemo"},
      {"/qb/preview/u/demo?x=1", "%2Fqb%2Fpreview%2Fu%2Fdemo%3Fx%3D1"},
      {"/qb/preview/u/a%25b", "%2Fqb%2Fpreview%2Fu%2Fa%2525b"},
  };
  for (const auto& [target, encoded] : targets) {
    const auto out = login_redirect_here(ui, browser_request(target), "/preview/u/demo");
    EXPECT_EQ(out.status, 302u);
    EXPECT_EQ(out.header("Location").value_or(""), ui + "/qb/?next=" + encoded) << target;
    EXPECT_TRUE(out.body.empty());
  }
  auto authority_only = browser_request("/qb/preview/u/demo");
  // This target does not start with "/" and has no query, so the fallback "/preview/u/demo" is
  // used and gets "/qb" in front.
  authority_only.target = "127.0.0.1:12359";
  EXPECT_EQ(login_redirect_here(ui, authority_only, "/preview/u/demo").header("Location"),
            ui + "/qb/?next=%2Fqb%2Fpreview%2Fu%2Fdemo");
}

TEST(PreviewOwnerAccess, NoStoreReplacesEveryCacheRule) {
  auto response = web_server::text_response(200, "x");
  // Pushed straight into the header list, past set_header, so that with_no_store meets a rule that
  // is already there and has to replace it rather than add a second.
  response.headers.push_back({"Cache-Control", "public"});
  const auto out = with_no_store(std::move(response));
  int rules = 0;
  for (const auto& h : out.headers) {
    if (h.name == "Cache-Control") {
      ++rules;
      EXPECT_EQ(h.value, "no-store");
    }
  }
  EXPECT_EQ(rules, 1);
  EXPECT_EQ(not_found().status, 404u);
  EXPECT_EQ(not_found().body, "Preview not found or expired.");
}

TEST(PreviewOwnerAccess, TicketsAreTakenOutOfTheTarget) {
  struct Case {
    std::string target;
    std::string kept;
    std::optional<std::string> ticket;
  };
  // "?ticket" without "=" gives a ticket that is present but empty, which differs from the nullopt
  // of a target without one. "a%2Bb" shows that the value is decoded, while the kept query stays
  // as sent.
  const Case cases[] = {
      {"/qb/preview/u/a", "/qb/preview/u/a", std::nullopt},
      {"/qb/preview/u/a?ticket=abc", "/qb/preview/u/a", "abc"},
      {"/qb/preview/u/a?x=1&ticket=abc&y=2", "/qb/preview/u/a?x=1&y=2", "abc"},
      {"/qb/preview/u/a?ticket=one&ticket=two", "/qb/preview/u/a", "one"},
      {"/qb/preview/u/a?ticket", "/qb/preview/u/a", ""},
      {"/qb/preview/u/a?tickets=abc", "/qb/preview/u/a?tickets=abc", std::nullopt},
      {"/qb/preview/u/a?ticket=a%2Bb", "/qb/preview/u/a", "a+b"},
  };
  for (const auto& c : cases) {
    const auto split = split_ticket(c.target);
    EXPECT_EQ(split.target, c.kept) << c.target;
    EXPECT_EQ(split.ticket, c.ticket) << c.target;
  }
}

TEST(PreviewTickets, OneUseWithinSixtySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock lambda captures now by reference, so each "now +=" below moves the store's time
  // without any waiting.
  TicketStore store([&] { return now; });
  const auto first = store.issue();
  const auto second = store.issue();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(store.redeem("unknown"));
  EXPECT_FALSE(store.redeem(""));
  EXPECT_TRUE(store.redeem(*first));
  EXPECT_FALSE(store.redeem(*first));  // single use
  // The second ticket is now exactly kTicketLifetime old, and that already counts as expired. The
  // late ticket below is redeemed one millisecond before its limit and still works, which fixes
  // the boundary from both sides.
  now += kTicketLifetime;
  EXPECT_FALSE(store.redeem(*second));  // expired at 60 s
  const auto late = store.issue();
  now += kTicketLifetime - std::chrono::milliseconds(1);
  EXPECT_TRUE(store.redeem(*late));
}

TEST(PreviewTickets, IssuingPastTheCapForgetsTheOldest) {
  TicketStore store;
  const auto oldest = store.issue();
  std::optional<std::string> last;
  // With the first ticket this makes kMaxTickets + 1 issues, one more than the store holds, so
  // exactly the oldest has to go.
  for (std::size_t i = 0; i < kMaxTickets; ++i) last = store.issue();
  EXPECT_FALSE(store.redeem(*oldest));
  EXPECT_TRUE(store.redeem(*last));
}

}  // namespace
}  // namespace qb::server::preview
