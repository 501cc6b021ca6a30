// Test label: concurrent

// The Google sign-in through its real loopback listener, driven by a browser stand-in that
// speaks plain sockets, with the token endpoint played by the test HTTP server; and the refresh
// of stored tokens against that endpoint.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/settings_test_support.h"
#include "core/http/client.h"
#include "core/http/form.h"
#include "core/profiles/google_oauth/credentials.h"
#include "core/profiles/google_oauth/login.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"

namespace qb::profiles::google_oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using browser = process::env::browser::OpenFailure;

constexpr std::string_view kTokenAnswer =
    R"({"access_token":"ya29.new","expires_in":3600,"refresh_token":"1//rt-new",)"
    R"("scope":"email","token_type":"Bearer","id_token":"ignored"})";

// A loopback connection of the browser stand-in; every read waits at most 10 s.
class RawConnection {
 public:
  // A failed connect is only recorded in connected_, because some tests expect the port to be
  // closed.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // Closing the descriptor also ends the connection for the peer, which is how a test plays a
  // browser that drops a spare connection.
  ~RawConnection() { ::close(fd_); }
  // The object owns fd_; a copy would close the same descriptor twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends `request` and reads the answer up to the end of the connection.
  std::string exchange(std::string_view request) const {
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof(buf), 0);
      // 0 means the peer closed; a negative value is an error or the read timeout. Each ends the
      // loop and returns what has arrived so far, so callers judge by the content.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::uint16_t port_of(std::string_view redirect) {
  const auto colon = redirect.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(std::string(redirect.substr(colon + 1))));
}

// Shared by the test and the spawned sign-in. A test that wants the browser to fail sets failure
// before start_login, since capture reads it on the runtime.
struct CapturedUrl {
  std::promise<std::string> url;
  std::optional<browser> failure;
};

asio::awaitable<std::expected<void, browser>> capture(std::shared_ptr<CapturedUrl> sink,
                                                      std::string url) {
  // The URL is delivered before the failure is looked at, so opened_url also works in a test whose
  // browser fails.
  sink->url.set_value(std::move(url));
  if (sink->failure) co_return std::unexpected(*sink->failure);
  co_return std::expected<void, browser>{};
}

class GoogleOAuthFlow : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // The space makes the encoding visible: it must appear as '+' in the authorization URL and
    // decode back in the token request.
    env_.set(std::string(kClientIdVar), "client id.apps");
    env_.set(std::string(kClientSecretVar), "GOCSPX-secret");
    // Cleared so that a value set on the machine running the tests has no influence.
    env_.set(std::string(kApplicationCredentialsVar), std::nullopt);
    // The default answer; a later route call for the same path replaces it.
    server_.route("/token", testing::http_reply(200, std::string(kTokenAnswer),
                                                {{"Content-Type", "application/json"}}));
  }

  // Starts a sign-in whose browser is this test: the URL it would open is captured.
  rt::JoinHandle<std::expected<void, GoogleOAuthError>> start_login(
      std::chrono::milliseconds callback_timeout = 30s) {
    LoginOptions options;
    options.authorization_endpoint = "https://accounts.test/o/oauth2/v2/auth";
    options.token_endpoint = server_.url("/token");
    options.callback_timeout = callback_timeout;
    // Short because the first sign-in test holds a connection open that never sends a byte.
    options.read_timeout = 300ms;
    // The callback holds its own reference to the sink, so the sink lives as long as the options
    // do.
    options.open_url = [sink = sink_](std::string url) { return capture(sink, std::move(url)); };
    // Spawned, not blocked on: the test thread must be free to make blocking socket calls while
    // the sign-in answers them.
    return runtime_.spawn(login(std::move(options)));
  }

  // The authorization URL's query pairs, once the sign-in has opened it.
  http::FormPairs opened_url() {
    // A promise gives out its future once, so this method can be called once per test.
    auto future = sink_->url.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    url_ = future.get();
    return http::form_decode(url_.substr(url_.find('?') + 1));
  }

  static std::string value(const http::FormPairs& pairs, std::string_view name) {
    const auto* v = http::form_value(pairs, name);
    return v ? *v : "<none>";
  }

  // Two results are nested here: whether the task could be joined, and what the sign-in returned.
  // A failed join is reported and turned into an error of the sign-in's type, so callers test one
  // level.
  std::expected<void, GoogleOAuthError> finish(
      rt::JoinHandle<std::expected<void, GoogleOAuthError>>& handle) {
    auto joined = runtime_.block_on(handle.join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : std::unexpected(GoogleOAuthError{"task failed"});
  }

  // Declared before server_, which is constructed from it.
  rt::Runtime runtime_;
  testing::HttpServer server_{runtime_};
  std::shared_ptr<CapturedUrl> sink_ = std::make_shared<CapturedUrl>();
  std::string url_;
};

TEST_F(GoogleOAuthFlow, SignsInThroughTheLoopbackCallback) {
  auto handle = start_login();
  const auto query = opened_url();
  // "client id.apps" is form-encoded, so its space arrives as '+'.
  EXPECT_TRUE(url_.starts_with("https://accounts.test/o/oauth2/v2/auth?client_id=client+id.apps&"));
  const std::string redirect = value(query, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/oauth2callback"));
  const std::string state = value(query, "state");
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(value(query, "code_challenge_method"), "S256");
  EXPECT_EQ(value(query, "access_type"), "offline");
  // The client secret belongs in the token request only; this URL goes to the browser.
  EXPECT_EQ(url_.find("GOCSPX"), std::string::npos);
  const auto port = port_of(redirect.substr(0, redirect.rfind('/')));

  {
    // Browsers open spare connections: one closed at once, one that never sends.
    RawConnection closed_empty(port);
    // Leaving the block closes this connection without a byte sent.
    ASSERT_TRUE(closed_empty.connected());
  }
  // Stays open until the test ends, so the callback has to be served while this connection is
  // still pending.
  RawConnection silent(port);
  ASSERT_TRUE(silent.connected());

  RawConnection icon(port);
  // A request for another path gets a 404 and must not end the sign-in, since the real callback
  // follows on a new connection.
  const auto not_found = icon.exchange("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(not_found.starts_with("HTTP/1.1 404 Not Found\r\n")) << not_found;
  EXPECT_TRUE(not_found.ends_with("<p>Not found.</p></body></html>"));

  RawConnection callback(port);
  // The code is percent-encoded here: "4%2F0Acode" has to reach the token endpoint as "4/0Acode".
  const auto done = callback.exchange("GET /oauth2callback?state=" + state +
                                      "&code=4%2F0Acode&scope=email HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n")) << done;
  EXPECT_NE(done.find("Google sign-in complete. You can close this window."), std::string::npos);

  auto result = finish(handle);
  ASSERT_TRUE(result) << result.error().chained();

  const auto requests = server_.requests();
  // The spare connections and the icon request caused no token exchange of their own.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  const auto sent = http::form_decode(requests[0].body);
  ASSERT_EQ(sent.size(), 6u) << requests[0].body;
  const std::vector<std::string> names{"client_id",    "client_secret", "code",
                                       "redirect_uri", "grant_type",    "code_verifier"};
  // The fields are compared by position, so their order is fixed as well as their names.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(sent[i].first, names[i]);
  EXPECT_EQ(value(sent, "client_id"), "client id.apps");
  EXPECT_EQ(value(sent, "client_secret"), "GOCSPX-secret");
  EXPECT_EQ(value(sent, "code"), "4/0Acode");
  // OAuth requires the same redirect URI in the exchange as in the authorization request.
  EXPECT_EQ(value(sent, "redirect_uri"), redirect);
  EXPECT_EQ(value(sent, "grant_type"), "authorization_code");
  // The PKCE link between both requests: the challenge derived from the verifier sent now must
  // equal the one the browser URL carried.
  EXPECT_EQ(pkce_challenge(value(sent, "code_verifier")), value(query, "code_challenge"));

  const auto path = credentials_path();
  auto stored = read_credentials(path);
  ASSERT_TRUE(stored) << stored.error().chained();
  EXPECT_EQ(stored->client_id, "client id.apps");
  EXPECT_EQ(stored->client_secret, "GOCSPX-secret");
  EXPECT_EQ(stored->access_token, "ya29.new");
  EXPECT_EQ(stored->refresh_token, "1//rt-new");
  EXPECT_EQ(stored->scope, "email");
  // expires_in is 3600 s, so the expiry lies about 3,600,000 ms ahead. The bound of 3,000,000
  // leaves ten minutes of slack, yet an expiry stored in seconds would fail.
  EXPECT_GT(stored->expiry_date.value_or(0), now_millis() + 3'000'000);
  // The mask drops the file type bits; the file must be readable and writable by its owner only,
  // and its directory open to the owner only.
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  EXPECT_EQ(testing::mode_of(path.parent_path()) & 0777, 0700u);
  EXPECT_TRUE(status().signed_in);
}

TEST_F(GoogleOAuthFlow, ErrorWithAWrongStateIsRefusedAndStoresNothing) {
  // Earlier credentials are put in place so that the last check can show the refused callback left
  // them alone.
  testing::write_file(credentials_path(), R"({"refresh_token":"earlier"})");
  auto handle = start_login();
  const auto query = opened_url();
  const auto redirect = value(query, "redirect_uri");
  RawConnection forged(port_of(redirect.substr(0, redirect.rfind('/'))));
  const auto page =
      forged.exchange("GET /oauth2callback?error=access_denied&state=forged HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 OAuth Error\r\n")) << page;
  EXPECT_NE(page.find("<p>Google sign-in state did not match.</p>"), std::string::npos);

  auto result = finish(handle);
  ASSERT_FALSE(result);
  // The request carries both an error and a wrong state. The state mismatch is what gets reported,
  // so a forged access_denied is not taken for the user's answer.
  EXPECT_EQ(result.error().message(), "Google OAuth callback state mismatch");
  // The sign-in ended before any token exchange.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(testing::read_file(credentials_path()), R"({"refresh_token":"earlier"})");
}

TEST_F(GoogleOAuthFlow, ErrorWithTheRightStateEndsTheSignIn) {
  auto handle = start_login();
  const auto query = opened_url();
  const auto redirect = value(query, "redirect_uri");
  RawConnection denied(port_of(redirect.substr(0, redirect.rfind('/'))));
  const auto page =
      denied.exchange("GET /oauth2callback?error=access_denied&state=" + value(query, "state") +
                      " HTTP/1.1\r\n\r\n");
  // The page shows a general sentence, while the error code itself goes into the result checked
  // below.
  EXPECT_NE(page.find("<p>Google sign-in was cancelled or denied.</p>"), std::string::npos);
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Google OAuth returned error: access_denied");
}

TEST_F(GoogleOAuthFlow, TimesOutAndClosesTheListener) {
  // No callback is ever sent, so the 400 ms limit is what ends this sign-in.
  auto handle = start_login(400ms);
  const auto query = opened_url();
  const auto redirect = value(query, "redirect_uri");
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Google OAuth login timed out");
  // A fresh connection to the same port must be refused, which shows that the listener is gone
  // once the result is in.
  EXPECT_FALSE(RawConnection(port_of(redirect.substr(0, redirect.rfind('/')))).connected());
  EXPECT_FALSE(std::filesystem::exists(credentials_path()));
}

TEST_F(GoogleOAuthFlow, BrowserFailureEndsTheSignInAtOnce) {
  // Set before start_login, because capture reads it as soon as the sign-in opens the URL.
  sink_->failure = browser{.kind = browser::Kind::Exit, .exit_code = 1};
  auto handle = start_login();
  const auto query = opened_url();
  // No callback is sent, and the default limit is 30 s; the error has to come from the opener's
  // failure, not from the timeout.
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "default browser command exited with exit code: 1");
  const auto redirect = value(query, "redirect_uri");
  EXPECT_FALSE(RawConnection(port_of(redirect.substr(0, redirect.rfind('/')))).connected());
}

TEST_F(GoogleOAuthFlow, MissingClientSecretStopsBeforeTheBrowser) {
  // The client id stays set, so one missing half is enough to refuse.
  env_.set(std::string(kClientSecretVar), std::nullopt);
  auto handle = start_login();
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Google OAuth client is not configured; set QUILLBAY_GOOGLE_OAUTH_CLIENT_ID and "
            "QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET");
  // The sign-in is already over, so a promise still without a value means that the browser was
  // never opened.
  EXPECT_EQ(sink_->url.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(GoogleOAuthFlow, RefusedExchangeShowsTheEndpointsErrorButNoSecret) {
  // Replaces the default answer with a refusal whose description repeats the authorization code.
  server_.route("/token",
                testing::http_reply(400, R"({"error":"invalid_grant","error_description":)"
                                         R"("Malformed code 4/0Acode"})"));
  auto handle = start_login();
  const auto query = opened_url();
  const auto redirect = value(query, "redirect_uri");
  RawConnection callback(port_of(redirect.substr(0, redirect.rfind('/'))));
  (void)callback.exchange("GET /oauth2callback?state=" + value(query, "state") +
                          "&code=4%2F0Acode HTTP/1.1\r\n\r\n");
  auto result = finish(handle);
  ASSERT_FALSE(result);
  // The code sent as "4%2F0Acode" is masked in its decoded form, "4/0Acode". Comparing the chained
  // text covers the causes as well as the top message.
  EXPECT_EQ(result.error().chained(),
            "Google OAuth authorization code exchange failed with 400 Bad Request: "
            "invalid_grant (Malformed code ***)");
  EXPECT_FALSE(std::filesystem::exists(credentials_path()));
}

// ---- refresh

class GoogleOAuthRefresh : public GoogleOAuthFlow {
 protected:
  // Uses the fixture's client and test endpoint; the path is a parameter because the own file and
  // other programs' files are treated differently.
  std::expected<std::string, GoogleOAuthError> refresh(const std::filesystem::path& path) {
    return runtime_.block_on(refresh_access_token(client_, path, server_.url("/token")));
  }
  // expiry_date counts milliseconds since 1970, so 1000 is long past. A non-empty extra must start
  // with a comma, because it is placed straight after that number and before the closing brace.
  void store_expired(std::string_view extra = "") const {
    testing::write_file(credentials_path(),
                        R"({"client_id":"stored-id","client_secret":"stored-secret",)"
                        R"("access_token":"ya29.old","refresh_token":"1//rt-old",)"
                        R"("expiry_date":1000)" +
                            std::string(extra) + "}");
  }

  http::Client client_;
};

TEST_F(GoogleOAuthRefresh, UsableTokenNeedsNoRequest) {
  // Expires two minutes from now, so it still counts as usable. The spaces around the token must
  // be trimmed from the result.
  testing::write_file(credentials_path(), R"({"access_token":" ya29.live ","expiry_date":)" +
                                              std::to_string(now_millis() + 120'000) + "}");
  EXPECT_EQ(refresh(credentials_path()), "ya29.live");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GoogleOAuthRefresh, ExpiredTokenIsRefreshedAndTheOwnFileRewritten) {
  // With both variables unset, the client id and secret have to come from the stored file.
  env_.set(std::string(kClientIdVar), std::nullopt);
  env_.set(std::string(kClientSecretVar), std::nullopt);
  // 299 has no standard meaning but lies in the 2xx range, so it must count as success.
  server_.route("/token", testing::http_reply(299, R"({"access_token":"ya29.fresh"})"));
  store_expired(R"(,"scope":"s","id_token":"dropped")");

  EXPECT_EQ(refresh(credentials_path()), "ya29.fresh");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole body is compared, field order included. The slashes of "1//rt-old" are
  // percent-encoded as "1%2F%2Frt-old".
  EXPECT_EQ(requests[0].body,
            "client_id=stored-id&client_secret=stored-secret&refresh_token=1%2F%2Frt-old"
            "&grant_type=refresh_token");
  // The answer had no refresh token and no lifetime: both stored ones stay.
  EXPECT_EQ(testing::read_file(credentials_path()),
            "{\n  \"client_id\": \"stored-id\",\n  \"client_secret\": \"stored-secret\",\n"
            "  \"access_token\": \"ya29.fresh\",\n  \"refresh_token\": \"1//rt-old\",\n"
            "  \"scope\": \"s\",\n  \"expiry_date\": 1000\n}");
  // The rewritten file must again be accessible to its owner only.
  EXPECT_EQ(testing::mode_of(credentials_path()) & 0777, 0600u);
}

TEST_F(GoogleOAuthRefresh, OtherProgramsFilesAreReadButNotRewritten) {
  // A path other than credentials_path(), which is what marks the file as another program's.
  const auto other = root() / "elsewhere" / "oauth_creds.json";
  const std::string text =
      R"({"access_token":"old","expiry_date":1,"refresh_token":"rt","type":"authorized_user"})";
  testing::write_file(other, text);
  // The refreshed token is returned to the caller although it is not saved to this file.
  EXPECT_EQ(refresh(other), "ya29.new");
  EXPECT_EQ(testing::read_file(other), text);
  // The file names no client, so the id set in SetUp is the one sent.
  EXPECT_EQ(
      http::form_value(http::form_decode(server_.requests().at(0).body), "client_id")->c_str(),
      std::string("client id.apps"));
}

TEST_F(GoogleOAuthRefresh, TwoRefreshesAtOnceMakeOneRequest) {
  store_expired();
  // Both tasks are spawned before either is joined, so they can overlap on the same expired file.
  auto a = runtime_.spawn(refresh_access_token(client_, credentials_path(), server_.url("/token")));
  auto b = runtime_.spawn(refresh_access_token(client_, credentials_path(), server_.url("/token")));
  auto got_a = runtime_.block_on(a.join());
  auto got_b = runtime_.block_on(b.join());
  // The outer result is the join, the inner one the refresh. The message calls error() only when
  // the join worked and the refresh failed.
  ASSERT_TRUE(got_a && *got_a) << (got_a && !*got_a ? got_a->error().chained() : "");
  ASSERT_TRUE(got_b && *got_b) << (got_b && !*got_b ? got_b->error().chained() : "");
  EXPECT_EQ(**got_a, "ya29.new");
  EXPECT_EQ(**got_b, "ya29.new");
  // The first refresh stores a token valid for 3600 s, so the second caller can return that one
  // without a request.
  EXPECT_EQ(server_.requests().size(), 1u);
  auto stored = read_credentials(credentials_path());
  ASSERT_TRUE(stored);
  // The answer carried a new refresh token, which replaces "1//rt-old" in the file.
  EXPECT_EQ(stored->refresh_token, "1//rt-new");
}

TEST_F(GoogleOAuthRefresh, RefusedRefreshReportsNoTokenAndKeepsTheFile) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The first case has the client secret and the refresh token echoed in the description, and both
  // are masked. A body that is not JSON is left out of the message, 599 has no standard reason
  // phrase, and a 200 whose JSON lacks access_token still counts as a failure.
  const Case cases[] = {
      {401,
       R"({"error":"invalid_client","error_description":"client GOCSPX-secret with 1//rt-old"})",
       "Google OAuth token refresh failed with 401 Unauthorized: invalid_client (client *** with "
       "***)"},
      {500, "refresh_token=1//rt-old echoed",
       "Google OAuth token refresh failed with 500 "
       "Internal Server Error"},
      {599, "", "Google OAuth token refresh failed with 599 <unknown status code>"},
      {200, R"({"token":"ya29.x"})", "Google OAuth token refresh returned invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts from a fresh expired file, so none depends on the one before.
    store_expired();
    const auto before = testing::read_file(credentials_path());
    server_.route("/token", testing::http_reply(c.status, c.body));
    auto got = refresh(credentials_path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // "ya29" is a prefix shared by the stored token and the one in the last case, so one search
    // covers both.
    for (std::string_view secret : {"1//rt-old", "GOCSPX-secret", "ya29"}) {
      EXPECT_EQ(got.error().chained().find(secret), std::string::npos) << got.error().chained();
    }
    // A failed refresh must leave the stored file byte for byte as it was.
    EXPECT_EQ(testing::read_file(credentials_path()), before);
  }
}

TEST_F(GoogleOAuthRefresh, StoredTokenFailuresNameTheFile) {
  const auto path = credentials_path();
  // Takes no path, so it looks at the default credentials file, which does not exist yet.
  auto missing = runtime_.block_on(load_access_token(client_, server_.url("/token")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Quillbay Google OAuth credentials at " + path.string());
  // Only the start of the chain is compared; whatever follows the path is left open.
  EXPECT_TRUE(missing.error().chained().starts_with(
      "Quillbay Google OAuth credentials at " + path.string() +
      ": failed to read OAuth credentials at " + path.string()));

  // Expired and without a refresh token, so there is nothing to renew it with.
  testing::write_file(path, R"({"access_token":"ya29.old","expiry_date":5})");
  EXPECT_EQ(refresh(path).error().message(), "OAuth credentials do not include a refresh token");

  // An endpoint nobody answers on: the request fails as a transport error.
  store_expired();
  // The file has a refresh token again, so the call gets past the previous error and fails at the
  // request itself.
  auto unreachable = runtime_.block_on(refresh_access_token(client_, path, "http://127.0.0.1:1/"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "failed to refresh Google OAuth token");
}

}  // namespace
}  // namespace qb::profiles::google_oauth
