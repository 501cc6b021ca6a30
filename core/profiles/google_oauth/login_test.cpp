/*
 * Checks the parts of the sign-in that need no network, browser or socket: the consent URL, the
 * PKCE pair, the listener's page, the judging of callback bytes and the wording of browser
 * failures. Each test calls these functions directly and, where the result is fixed, compares it
 * whole, so the order of query pairs and page headers is pinned too. The tests share one constant
 * state value and nothing that changes.
 */
#include "core/profiles/google_oauth/login.h"

#include <gtest/gtest.h>

#include <string>

#include "core/http/form.h"

namespace qb::profiles::google_oauth {
namespace {

using Action = CallbackVerdict::Action;
// Made only of characters that form encoding leaves alone, so the same text fits the expected URL
// and the callback requests.
constexpr std::string_view kState = "0b5f3c1e-8d2a-4c61-9e7f-2a4b6c8d0e1f";

// The space in the client id and those between the scopes become +, while : and / become %3A and
// %2F. The challenge is carried as given, so a plain word serves for it.
TEST(GoogleOAuthLogin, AuthorizationUrlCarriesEveryPairEncoded) {
  const std::string url = authorize_url({"my id", "secret"}, redirect_uri(43117), kState,
                                        "CHALLENGE", "https://accounts.test/o/oauth2/v2/auth");
  EXPECT_EQ(url,
            "https://accounts.test/o/oauth2/v2/auth?client_id=my+id"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A43117%2Foauth2callback&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
            "&access_type=offline&prompt=consent&state=0b5f3c1e-8d2a-4c61-9e7f-2a4b6c8d0e1f"
            "&code_challenge=CHALLENGE&code_challenge_method=S256");
  // The URL is handed to the browser, so the client's second value must stay out of it.
  EXPECT_EQ(url.find("secret"), std::string::npos);
}

TEST(GoogleOAuthLogin, PkceUsesS256OverABase64UrlVerifier) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = make_pkce();
  auto b = make_pkce();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial
  // one.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->challenge, pkce_challenge(a->verifier));
}

TEST(GoogleOAuthLogin, PageCountsBodyBytes) {
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillbay</title></head><body><p>"
      "Not found.</p></body></html>";
  EXPECT_EQ(callback_page(404, "Not Found", "Not found."),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Ten message bytes give way to two, so the length must drop by 8; counting characters would
  // make it drop by 9.
  const auto page = callback_page(200, "OK", "é");
  // "é" is one character and two bytes.
  const auto length = body.size() - std::string_view("Not found.").size() + 2;
  EXPECT_NE(page.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos)
      << page;
}

TEST(GoogleOAuthLogin, JudgesEachKindOfRequest) {
  const std::string ok = "/oauth2callback?state=" + std::string(kState);
  struct Case {
    std::string request;
    Action action;
    std::uint16_t page_status;  // 0: no page
    std::string_view page_message;
    std::string outcome;  // the code, or the failure's message
  };
  // The code is percent-decoded (4%2F0A gives 4/0A), the first of repeated keys wins, and the path
  // must match whole. Continue for other paths keeps a browser's icon request from ending the
  // sign-in. A state that is absent, or that merely begins with the right one, fails like a forged
  // one, and an empty code counts as none.
  const Case cases[] = {
      {"GET " + ok + "&code=4%2F0A&scope=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Action::Succeed,
       200, "Google sign-in complete. You can close this window.", "4/0A"},
      {"POST " + ok + "&code=c1 HTTP/1.1\r\n\r\n", Action::Succeed, 200,
       "Google sign-in complete. You can close this window.", "c1"},
      {"GET " + ok + "&code=first&state=other&code=second HTTP/1.1\r\n", Action::Succeed, 200,
       "Google sign-in complete. You can close this window.", "first"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", Action::Continue, 404, "Not found.", ""},
      {"GET /oauth2callback/x?" + ok.substr(15) + "&code=c HTTP/1.1\r\n", Action::Continue, 404,
       "Not found.", ""},
      {"GET " + ok + "&error=access_denied HTTP/1.1\r\n", Action::Fail, 400,
       "Google sign-in was cancelled or denied.", "Google OAuth returned error: access_denied"},
      // The state decides first: an error that does not belong to this sign-in is refused.
      {"GET /oauth2callback?error=access_denied&state=forged HTTP/1.1\r\n", Action::Fail, 400,
       "Google sign-in state did not match.", "Google OAuth callback state mismatch"},
      {"GET /oauth2callback?code=c HTTP/1.1\r\n", Action::Fail, 400,
       "Google sign-in state did not match.", "Google OAuth callback state mismatch"},
      {"GET /oauth2callback?state=" + std::string(kState) + "x&code=c HTTP/1.1\r\n", Action::Fail,
       400, "Google sign-in state did not match.", "Google OAuth callback state mismatch"},
      {"GET " + ok + "&code= HTTP/1.1\r\n", Action::Fail, 400,
       "Quillbay could not read the Google OAuth callback.",
       "Google OAuth callback did not include an authorization code"},
      {"GET\r\n", Action::Fail, 400, "Quillbay could not read the Google OAuth callback.",
       "Google OAuth callback request was malformed"},
      {"GET nonsense HTTP/1.1\r\n", Action::Fail, 400,
       "Quillbay could not read the Google OAuth callback.",
       "failed to parse Google OAuth callback URL"},
      {"", Action::Ignore, 0, "", ""},
      {"\r\n", Action::Ignore, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto verdict = judge_callback(c.request, kState);
    EXPECT_EQ(verdict.action, c.action);
    // A mismatch here ends the whole test, so later rows do not run; the EXPECT checks let the
    // loop go on.
    ASSERT_EQ(verdict.page.has_value(), c.page_status != 0);
    if (verdict.page) {
      EXPECT_EQ(verdict.page->status, c.page_status);
      EXPECT_EQ(verdict.page->message, c.page_message);
    }
    // One column serves both endings; rows for Ignore and Continue must leave it empty.
    const std::string outcome = c.action == Action::Succeed
                                    ? verdict.code
                                    : (c.action == Action::Fail ? verdict.failure.message() : "");
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(GoogleOAuthLogin, LooksOnlyAtTheFirst8192Bytes) {
  const std::string head = "GET /oauth2callback?state=" + std::string(kState) + "&code=";
  // The head is 26 + 36 + 6 = 68 bytes, so 8124 letters fill the limit exactly and TAIL starts
  // just past it. The cut also drops the HTTP version and the line end, yet the request is
  // accepted.
  std::string request = head + std::string(8192 - head.size(), 'c') + "TAIL HTTP/1.1\r\n";
  const auto verdict = judge_callback(request, kState);
  EXPECT_EQ(verdict.action, Action::Succeed);
  EXPECT_EQ(verdict.code, std::string(8192 - head.size(), 'c'));
}

TEST(GoogleOAuthLogin, BrowserFailuresInTheSignInsWords) {
  using Failure = process::env::browser::OpenFailure;
  EXPECT_EQ(browser_error({.kind = Failure::Kind::Exit, .exit_code = 1}).message(),
            "default browser command exited with exit code: 1");
  const auto start =
      browser_error({.kind = Failure::Kind::Start,
                     .start_error = std::make_error_code(std::errc::no_such_file_or_directory)});
  // The message stays general; the system's reason is kept apart from it, in `cause`.
  EXPECT_EQ(start.message(), "failed to start default browser for Google OAuth");
  EXPECT_TRUE(start.cause);
}

}  // namespace
}  // namespace qb::profiles::google_oauth
