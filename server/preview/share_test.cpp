/*
 * Runs the share link's GET and POST handlers and checks status, headers, cookies and page text.
 * The fixture registers previews and holds the clock, which stands still until a test adds to
 * f.now, so lifetimes and refills come out exact. Requests go through two helpers that build them
 * as a browser would and call the handler directly. Submitted codes draw on a budget that belongs
 * to the share, so within a test the number and order of submits matter: one more wrong code early
 * on changes the answers that follow.
 */
#include "server/preview/share.h"

#include <gtest/gtest.h>

#include <regex>

#include "server/preview/preview_test_support.h"

namespace qb::server::preview {
namespace {

using namespace std::chrono_literals;
using testing::browser_request;
using testing::set_cookies;
using web_server::Method;

// GoogleTest constructs this object anew for each TEST_F, so f is rebuilt and a clock moved in one
// test does not carry over to the next.
struct ShareTest : ::testing::Test {
  testing::SiteFixture f;

  // No router runs here, so the path parameter a route match would supply is put into params by
  // hand, under the name used in the route's pattern. The session or share cookie of a visitor
  // comes in through `headers`.
  web_server::Response open(const std::string& share_id, std::vector<http::Header> headers = {}) {
    auto request = browser_request("/qb/preview/s/" + share_id, std::move(headers));
    request.params.emplace("share_id", share_id);
    return f.run(handle_share_page, std::move(request));
  }
  web_server::Response submit(const std::string& share_id, std::string body,
                              std::string type = "application/x-www-form-urlencoded") {
    // The type is a parameter so that a test can send the right code under a Content-Type the
    // handler does not take as a form.
    auto request =
        browser_request("/qb/preview/s/" + share_id, {{"Content-Type", type}}, Method::Post);
    request.params.emplace("share_id", share_id);
    request.body = std::move(body);
    return f.run(handle_share_submit, std::move(request));
  }
};

// Finds the first script tag whose sole attribute is a nonce of 36 lower-case hex digits or
// hyphens, the length of a UUID in text form. Without a match it returns an empty string, which
// the caller's size check turns into a failure.
std::string nonce_of_script(const std::string& html) {
  std::smatch m;
  return std::regex_search(html, m, std::regex(R"re(<script nonce="([0-9a-f-]{36})">)re"))
             ? m[1].str()
             : "";
}

TEST_F(ShareTest, TheFirstVisitAsksForTheCodeWithAFreshNonce) {
  const auto reg = f.server(5173);
  const auto page = open(reg.share_id);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  const std::string nonce = nonce_of_script(page.body);
  // Stops the test on a missing nonce, since the policy compared next is built from it. That
  // comparison takes the whole header, so a directive added, dropped or reordered fails here.
  ASSERT_EQ(nonce.size(), 36u);
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'nonce-" + nonce +
                "'; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_NE(page.body.find(R"(<p id="access-error" role="alert"></p>)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(aria-invalid="false")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(pattern="[0-9]{6}")"), std::string::npos);
  EXPECT_NE(page.body.find("Use the 6-digit code shared by the owner."), std::string::npos);
  // The share made now lives ten minutes: the countdown starts from 600000 ms.
  EXPECT_NE(page.body.find("Date.now() + 600000;"), std::string::npos);
  // A second GET of the same link must carry another nonce; a repeated one could be known before
  // the page is served and would no longer tie the policy to this answer.
  EXPECT_NE(nonce_of_script(open(reg.share_id).body), nonce);
}

TEST_F(ShareTest, TheRightCodeSetsTheCookieOfThatLinkOnly) {
  const auto reg = f.server(5173);
  // The clock moves 509.6 s into the ten-minute share. The 90.4 s that remain lose their fraction,
  // which gives the Max-Age=90 expected below.
  f.now += 600s - 90400ms;  // 90.4 s left
  // %20 and %0A decode to a space before the code and a newline after it. The redirect shows that
  // blanks around a pasted code do no harm.
  const auto out = submit(reg.share_id, "code=%20" + reg.share_code + "%0A");
  // 303 makes the browser follow with a GET, so reloading the preview does not send the code
  // again.
  EXPECT_EQ(out.status, 303u);
  EXPECT_EQ(out.header("Location"), "/qb/preview/s/" + reg.share_id);
  EXPECT_EQ(out.header("Cache-Control"), "no-store");
  ASSERT_EQ(set_cookies(out).size(), 1u);
  EXPECT_EQ(set_cookies(out)[0], "qb_preview_share_" + reg.share_id + "=" +
                                     f.share_cookie_value(reg.slug) + "; Path=/qb/preview/s/" +
                                     reg.share_id +
                                     "; Max-Age=90; Secure; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(out.body.empty());
}

TEST_F(ShareTest, CookieLifetimeIsWholeSecondsAndAtLeastOne) {
  const auto now = previews::Instant{} + 1h;
  EXPECT_EQ(share_max_age(now + 90400ms, now), 90);
  // 0.3 s rounds down to 0 and is raised to 1, because Max-Age=0 would tell the browser to delete
  // the cookie instead of keeping it. An expiry already past gives 1 for the same reason.
  EXPECT_EQ(share_max_age(now + 300ms, now), 1);
  EXPECT_EQ(share_max_age(now - 5s, now), 1);
  EXPECT_EQ(share_max_age(std::nullopt, now), 1);
}

TEST_F(ShareTest, WrongCodesAreThrottledAndTheBudgetRefills) {
  const auto reg = f.server(5173);
  // The clock does not move during the loop, so nothing refills and these ten wrong codes use up
  // the whole budget.
  for (int i = 0; i < 10; ++i) {
    const auto out = submit(reg.share_id, "code=000000");
    ASSERT_EQ(out.status, 401u) << i;
    EXPECT_NE(out.body.find(std::string(kInvalidCodeText)), std::string::npos);
    EXPECT_NE(out.body.find(R"(aria-invalid="true")"), std::string::npos);
    EXPECT_NE(out.body.find(R"(class="otp invalid")"), std::string::npos);
  }
  // Even the right code waits now.
  const auto throttled = submit(reg.share_id, "code=" + reg.share_code);
  EXPECT_EQ(throttled.status, 429u);
  // A missing header reads as 0 and fails the lower bound below. The upper bound is 6 because one
  // attempt comes back every 6 s.
  const auto wait = std::stoi(std::string(throttled.header("Retry-After").value_or("0")));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 6);
  EXPECT_NE(
      throttled.body.find("Too many attempts. Try again in " + std::to_string(wait) + " seconds."),
      std::string::npos);
  EXPECT_EQ(throttled.header("Cache-Control"), "no-store");
  f.now += 6s;
  EXPECT_EQ(submit(reg.share_id, "code=000000").status, 401u);  // one attempt came back
  // The wrong code just before used the single attempt that had come back, so the right one has to
  // wait for the next 6 s. The refusals themselves cost nothing: an attempt is there after each
  // step of 6 s although a refused submit came before it.
  EXPECT_EQ(submit(reg.share_id, "code=" + reg.share_code).status, 429u);
  f.now += 6s;
  EXPECT_EQ(submit(reg.share_id, "code=" + reg.share_code).status, 303u);
}

TEST_F(ShareTest, BodiesThatAreNoCodeFormSpendAnAttempt) {
  const auto reg = f.server(5173);
  // Two bodies hold the right code under a type that is not a form, one has no code field, one has
  // only blanks, and the last has a blank in the middle. With a code of 123456 that last one sends
  // "123 456": blanks are dropped at the ends, not inside.
  const std::pair<std::string, std::string> bodies[] = {
      {"{\"code\":\"" + reg.share_code + "\"}", "application/json"},
      {"code=" + reg.share_code, "text/plain"},
      {"other=1", "application/x-www-form-urlencoded"},
      {"code=%20%20", "application/x-www-form-urlencoded"},
      {"code=" + reg.share_code.substr(0, 3) + "%20" + reg.share_code.substr(3),
       "application/x-www-form-urlencoded"},
  };
  for (const auto& [body, type] : bodies)
    EXPECT_EQ(submit(reg.share_id, body, type).status, 401u) << body;
  // Five of ten spent: five more wrong ones, then the budget is empty.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(submit(reg.share_id, "code=1").status, 401u);
  EXPECT_EQ(submit(reg.share_id, "code=1").status, 429u);
}

TEST_F(ShareTest, UnknownAndExpiredSharesAreNotFound) {
  const auto reg = f.server(5173);
  // The second id is the real one with a character appended, so a lookup that matched by prefix
  // would be caught.
  for (const std::string& id : {std::string("nope"), reg.share_id + "x"}) {
    EXPECT_EQ(open(id).status, 404u);
    const auto posted = submit(id, "code=000000");
    EXPECT_EQ(posted.status, 404u);
    EXPECT_EQ(posted.body, "Preview not found or expired.");
    EXPECT_EQ(posted.header("Cache-Control"), "no-store");
  }
  // The unknown ids spent nothing of the real share.
  EXPECT_EQ(submit(reg.share_id, "code=" + reg.share_code).status, 303u);
  // One second past the ten-minute life, the page and even the right code get 404, the same status
  // as an id that never existed.
  f.now += 601s;
  EXPECT_EQ(open(reg.share_id).status, 404u);
  EXPECT_EQ(submit(reg.share_id, "code=" + reg.share_code).status, 404u);
}

TEST_F(ShareTest, ALinkWithItsCookieShowsThePreview) {
  // The angle brackets in the title are there to show that it is escaped inside the iframe's title
  // attribute.
  const auto server = f.server(5173, "/ws", "My <App>");
  const auto file = f.file("/ws/README.md");
  const std::string cookie_value = f.share_cookie_value(server.slug);

  const auto shared = open(
      server.share_id, {{"Cookie", "qb_preview_share_" + server.share_id + "=" + cookie_value}});
  EXPECT_EQ(shared.status, 200u);
  EXPECT_EQ(shared.header("Cache-Control"), "no-store");
  // The dev server's page is framed from the proxy's origin, under the host the browser uses.
  EXPECT_NE(shared.body.find(R"(<iframe src="http://127.0.0.1:12360/" title="My &lt;App&gt;">)"),
            std::string::npos);
  // The policy has to name the same origin as the iframe's src, or the browser would refuse to
  // load the frame.
  EXPECT_NE(shared.header("Content-Security-Policy")->find("frame-src http://127.0.0.1:12360;"),
            std::string::npos);
  // This cookie differs from the share cookie: its Path is / and its value joins "share:", the
  // share id and the share cookie's value. Max-Age is the full 600 because the clock has not
  // moved.
  ASSERT_EQ(set_cookies(shared).size(), 1u);
  EXPECT_EQ(set_cookies(shared)[0], "qb_preview_server=share:" + server.share_id + ":" +
                                        cookie_value +
                                        "; Path=/; Max-Age=600; Secure; HttpOnly; SameSite=Strict");

  const auto doc = open(file.share_id, {{"Cookie", "qb_preview_share_" + file.share_id + "=" +
                                                       f.share_cookie_value(file.slug)}});
  EXPECT_EQ(doc.body, "shared");
  // The fixture notes each document rendered. A single entry shows that the server preview opened
  // earlier did not go through the document renderer.
  EXPECT_EQ(f.rendered, std::vector<std::string>{"shared /ws/README.md"});
}

TEST_F(ShareTest, AStaleCookieIsRemovedForExactlyThatLink) {
  const auto reg = f.server(5173);
  const auto page =
      open(reg.share_id, {{"Cookie", "qb_preview_share_" + reg.share_id + "=forged"}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find(R"(aria-invalid="false")"), std::string::npos);
  // A browser removes a cookie only when name and Path equal those it was set with, so the removal
  // repeats the link's path. The page itself shows no error, as a bad cookie is not a wrong code.
  EXPECT_EQ(
      set_cookies(page),
      std::vector<std::string>{"qb_preview_share_" + reg.share_id + "=; Path=/qb/preview/s/" +
                               reg.share_id + "; Max-Age=0; Secure; HttpOnly; SameSite=Strict"});
}

TEST_F(ShareTest, TheOwnerSkipsTheCodeForDocumentsOnly) {
  const auto server = f.server(5173);
  const auto file = f.file("/ws/notes.md");
  const auto owner = testing::owner_cookie();
  EXPECT_EQ(open(file.share_id, {owner}).body, "shared");
  // From the pages' own origin too; a foreign page presenting the session does not skip it.
  EXPECT_EQ(open(file.share_id, {owner, testing::pages_origin()}).body, "shared");
  // The code page answers 200 as well, so the status alone cannot tell the two cases apart; the
  // body check that follows does.
  EXPECT_EQ(open(file.share_id, {owner, {"Origin", "http://127.0.0.1:12360"}}).status, 200u);
  EXPECT_NE(open(file.share_id, {owner, {"Origin", "http://127.0.0.1:12360"}}).body, "shared");
  // A server preview asks even the owner for the code; an address alone is nobody's.
  EXPECT_NE(open(server.share_id, {owner}).body.find("Enter access code"), std::string::npos);
  EXPECT_NE(open(file.share_id).body.find("Enter access code"), std::string::npos);
}

}  // namespace
}  // namespace qb::server::preview
