// Test label: concurrent

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config/settings.h"
#include "core/http/client.h"
#include "core/rt/cancel.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"
#include "core/testing/http_server.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = http::HttpError::Kind;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A handler that sends "one", waits for the test to open `gate`, then sends "two".
struct Gate {
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> flag = rt::watch_channel(false);
};

asio::awaitable<void> two_steps(HttpExchange& ex, std::shared_ptr<Gate> gate) {
  co_await ex.start_chunked();
  co_await ex.write_chunk("one");
  while (!gate->flag.second.borrow_and_update()) co_await gate->flag.second.changed();
  co_await ex.write_chunk("two");
  co_await ex.write_chunk("");
}

// Raises the flag once the request is in, then never answers.
asio::awaitable<void> cancel_on_arrival(HttpExchange& ex,
                                        std::shared_ptr<rt::CancelSender> cancel) {
  cancel->send(true);
  co_await ex.wait_closed();
  ex.close_after();
}

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::expected<http::Response, http::HttpError> get(const http::Client& client, std::string url) {
    return run(client.request({.url = std::move(url)}));
  }

  // Every piece of the stream's body, or the error that ended it. A lagging reader lets the
  // runtime run `lag` other handlers before it takes each piece, so that the transfer gets
  // ahead of it and has to wait for it.
  static asio::awaitable<std::pair<std::string, std::optional<http::HttpError>>> drain(
      http::ResponseStream& stream, int lag = 0) {
    std::string body;
    for (;;) {
      for (int i = 0; i < lag; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      auto piece = co_await stream.next();
      if (!piece) co_return std::pair{body, std::optional(piece.error())};
      if (!*piece) co_return std::pair{body, std::optional<http::HttpError>()};
      body += **piece;
    }
  }

  rt::Runtime runtime_;
  HttpServer server_{runtime_};
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheWholeAnswer) {
  server_.route("/echo", http_reply(201, "made", {{"X-Reply", "yes"}}));
  const http::Client client({.user_agent = "Quillbay/0.7.25"});
  auto r = run(client.request({.method = http::Method::Post,
                               .url = server_.url("/echo?x=1"),
                               .headers = {{"X-Empty", ""}, {"Content-Type", "application/json"}},
                               .body = R"({"a":1})"}));
  ASSERT_TRUE(r) << r.error().chained();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->header("x-reply"), "yes");

  // A body-less PUT: an empty body, and no Content-Type nobody asked for.
  auto put = run(client.request({.method = http::Method::Put, .url = server_.url("/echo")}));
  ASSERT_TRUE(put) << put.error().chained();

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillbay/0.7.25");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(http::find_header(seen[0].headers, "X-Empty").has_value());
  EXPECT_FALSE(http::find_header(seen[0].headers, "Expect").has_value());
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_FALSE(http::find_header(seen[1].headers, "Content-Type").has_value());
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersUnlessTheClientTreatsThemAsErrors) {
  const auto url = server_.url("/missing?token=abc");
  auto plain = get(http::Client(), url);
  ASSERT_TRUE(plain) << plain.error().chained();
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "not found");

  auto strict = get(http::Client({.error_for_status = true}), url);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), Kind::Status);
  EXPECT_EQ(strict.error().status_code(), 404);
  EXPECT_EQ(strict.error().message(), "HTTP status 404 Not Found for " + server_.url("/missing"));
}

TEST_F(HttpClientTest, StreamHandsOverEachPieceAsItArrives) {
  auto gate = std::make_shared<Gate>();
  server_.route("/steps", [gate](HttpExchange& ex) { return two_steps(ex, gate); });
  run([&]() -> asio::awaitable<void> {
    http::Request request{.url = server_.url("/steps")};
    auto stream = co_await http::Client().open(std::move(request));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("transfer-encoding"), "chunked");
    // "two" is sent only after "one" has reached us.
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first && **first == "one");
    gate->flag.first.send(true);
    auto rest = co_await drain(*stream);
    EXPECT_EQ(rest.first, "two");
    EXPECT_FALSE(rest.second);
    auto again = co_await stream->next();
    EXPECT_TRUE(again && !*again);
  }());
}

TEST_F(HttpClientTest, LargeBodiesArriveIntactWholeAndStreamed) {
  constexpr std::uint64_t kSize = 8 << 20;
  server_.route("/sized", http_large(kSize, true));
  server_.route("/chunked", http_large(kSize, false));
  const auto intact = [](const std::string& body) {
    if (body.size() != kSize) return false;
    for (std::uint64_t i = 0; i < kSize; ++i)
      if (body[i] != http_pattern_byte(i)) return false;
    return true;
  };
  for (const auto* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto whole = get(http::Client(), server_.url(path));
    ASSERT_TRUE(whole) << whole.error().chained();
    EXPECT_TRUE(intact(whole->body));
    // The reader lags, so the stream's buffer fills up: the transfer waits and goes on as the
    // reader catches up.
    auto streamed = run([&]() -> asio::awaitable<std::string> {
      http::Request request{.url = server_.url(path)};
      auto stream = co_await http::Client().open(std::move(request));
      if (!stream) co_return stream.error().chained();
      auto out = co_await drain(*stream, 8);
      co_return out.second ? out.second->chained() : out.first;
    }());
    EXPECT_TRUE(intact(streamed));
  }
}

TEST_F(HttpClientTest, ManyTransfersRunSideBySide) {
  server_.route("/slow", http_slow({"a", "b", "c"}, 10ms));
  const http::Client client;
  std::vector<rt::JoinHandle<std::expected<http::Response, http::HttpError>>> tasks;
  for (int i = 0; i < 16; ++i)
    tasks.push_back(runtime_.spawn(client.request({.url = server_.url("/slow")})));
  for (auto& task : tasks) {
    auto r = run(task.join());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "abc");
  }
}

struct TimeoutCase {
  const char* name;
  HttpHandler handler;
  http::Limits limits;
  bool streamed;  // read through a stream after its first piece
  const char* cause;
};

TEST_F(HttpClientTest, EachTimeOutEndsTheRequest) {
  const TimeoutCase cases[] = {
      {"no answer", http_stall(), {.read = 200ms}, false, "no data for 200 ms"},
      {"stalled body", http_stall_after("first"), {.read = 200ms}, true, "no data for 200 ms"},
      {"too slow overall",
       http_endless("x", 20ms),
       {.read = 5s, .total = 300ms},
       false,
       "not finished within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/t", c.handler);
    const http::Client client({.limits = c.limits});
    const auto url = server_.url("/t");
    auto error = run([&]() -> asio::awaitable<std::optional<http::HttpError>> {
      if (!c.streamed) {
        http::Request request{.url = url};
        auto r = co_await client.request(std::move(request));
        co_return r ? std::nullopt : std::optional(r.error());
      }
      http::Request request{.url = url};
      auto stream = co_await client.open(std::move(request));
      if (!stream) co_return stream.error();
      auto out = co_await drain(*stream);
      EXPECT_EQ(out.first, "first");
      co_return out.second;
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Timeout);
    EXPECT_EQ(error->chained(), "request to " + url + " timed out: " + c.cause);
  }
}

TEST_F(HttpClientTest, ConnectTimeOutCoversTheTlsHandshake) {
  HttpServer silent(runtime_, {.tls = true, .silent = true});
  auto r = get(http::Client({.limits = {.connect = 200ms}}), silent.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Timeout);
  EXPECT_EQ(r.error().chained(),
            "request to " + silent.url("/x") + " timed out: no connection within 200 ms");
}

TEST_F(HttpClientTest, BodyLimitRefusesLargerBodies) {
  constexpr std::uint64_t kMax = 64 * 1024;
  struct Case {
    std::uint64_t size;
    bool declared;
    bool fits;
  } cases[] = {
      {kMax, true, true}, {kMax, false, true}, {kMax + 1, true, false}, {1 << 20, false, false}};
  const http::Client client({.limits = {.max_body = kMax}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.declared ? " declared" : " chunked"));
    server_.route("/big", http_large(c.size, c.declared));
    auto r = get(client, server_.url("/big"));
    EXPECT_EQ(r.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(r->body.size(), c.size);
      continue;
    }
    EXPECT_EQ(r.error().kind(), Kind::TooLarge);
    EXPECT_EQ(r.error().message(),
              "response body of " + server_.url("/big") + " is larger than 65536 bytes");
    // A declared length is refused before the stream opens; otherwise the stream ends with it.
    auto streamed = run([&]() -> asio::awaitable<std::optional<http::HttpError>> {
      http::Request request{.url = server_.url("/big")};
      auto stream = co_await client.open(std::move(request));
      if (!stream) co_return stream.error();
      EXPECT_FALSE(c.declared);
      co_return (co_await drain(*stream)).second;
    }());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->kind(), Kind::TooLarge);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  server_.route("/a", http_redirect(302, "/b"));
  server_.route("/b", http_redirect(301, server_.url("/c")));
  server_.route("/c", http_reply(200, "end"));
  server_.route("/loop", http_redirect(307, "/loop"));

  auto followed = get(http::Client(), server_.url("/a"));
  ASSERT_TRUE(followed) << followed.error().chained();
  EXPECT_EQ(followed->body, "end");

  auto unfollowed = get(http::Client({.redirects = {.max = 0}}), server_.url("/a"));
  ASSERT_TRUE(unfollowed) << unfollowed.error().chained();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("Location"), "/b");

  auto looping = get(http::Client({.redirects = {.max = 3}}), server_.url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind(), Kind::RedirectRefused);
  EXPECT_EQ(looping.error().chained(), "refused to follow the redirects of " +
                                           server_.url("/loop") + ": more than 3 redirects");

  std::vector<std::string> targets;
  for (const auto& seen : server_.requests()) targets.push_back(seen.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/a", "/b", "/c", "/a", "/loop", "/loop", "/loop", "/loop"}));
}

TEST_F(HttpClientTest, HttpsRedirectToPlainHttpIsRefused) {
  HttpServer secure(runtime_, {.tls = true});
  secure.route("/up", http_redirect(302, server_.url("/down")));
  secure.route("/hop", http_redirect(302, "/done"));
  secure.route("/done", http_reply(200, "secure"));
  server_.route("/down", http_reply(200, "plain"));
  const http::Client client({.ca_file = secure.ca_file()});

  auto refused = get(client, secure.url("/up"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::RedirectRefused);
  EXPECT_EQ(refused.error().chained(), "refused to follow the redirect of " + secure.url("/up") +
                                           " to " + server_.url("/down") +
                                           ": a redirect from https must stay on https");
  EXPECT_TRUE(server_.requests().empty());

  auto within = get(client, secure.url("/hop"));
  ASSERT_TRUE(within) << within.error().chained();
  EXPECT_EQ(within->body, "secure");

  auto allowed =
      get(http::Client({.redirects = {.https_only = false}, .ca_file = secure.ca_file()}),
          secure.url("/up"));
  ASSERT_TRUE(allowed) << allowed.error().chained();
  EXPECT_EQ(allowed->body, "plain");

  // Without the test certificate among the trusted ones the handshake fails.
  auto untrusted = get(http::Client(), secure.url("/done"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), Kind::Tls);
  EXPECT_EQ(untrusted.error().message(), "TLS failure with " + secure.url("/done"));
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineStopsTheTransfer) {
  auto [cancel, flag] = rt::cancel_flag();
  auto sender = std::make_shared<rt::CancelSender>(std::move(cancel));
  server_.route("/hang", [sender](HttpExchange& ex) { return cancel_on_arrival(ex, sender); });
  auto r = run(rt::run_cancellable(&flag, http::Client().request({.url = server_.url("/hang")})));
  EXPECT_FALSE(r);
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
}

TEST_F(HttpClientTest, DroppingAStreamStopsTheTransfer) {
  server_.route("/endless", http_endless("tick", 5ms));
  run([&]() -> asio::awaitable<void> {
    http::Request request{.url = server_.url("/endless")};
    auto stream = co_await http::Client().open(std::move(request));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto piece = co_await stream->next();
    EXPECT_TRUE(piece && *piece);
  }());
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
}

TEST_F(HttpClientTest, ProxyFromTheSettingsCarriesTheRequests) {
  server_.route("/p", http_reply(200, "via proxy"));
  config::ProxySettings settings;
  settings.http_proxy = server_.url("");
  settings.enabled = true;
  auto r = get(http::Client({.proxy = http::proxy_from_settings(settings)}),
               "http://proxied.invalid/p?q=1");
  ASSERT_TRUE(r) << r.error().chained();
  EXPECT_EQ(r->body, "via proxy");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://proxied.invalid/p?q=1");
  EXPECT_EQ(seen[0].header("Host"), "proxied.invalid");
}

TEST_F(HttpClientTest, ExcludedHostsAndRequestOverridesGoAroundTheProxy) {
  HttpServer proxy(runtime_);
  server_.route("/direct", http_reply(200, "direct"));
  const http::Client bypassing({.proxy = {.url = proxy.url(""), .no_proxy = "127.0.0.1"}});
  auto excluded = get(bypassing, server_.url("/direct"));
  ASSERT_TRUE(excluded) << excluded.error().chained();

  const http::Client proxied({.proxy = {.url = proxy.url("")}});
  auto overridden = run(proxied.request({.url = server_.url("/direct"), .proxy = http::Proxy{}}));
  ASSERT_TRUE(overridden) << overridden.error().chained();

  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, FailuresNameNoSecret) {
  const auto port = std::to_string(closed_port());
  const std::vector<std::string> secrets{"pa55word", "qk-secret-123", "tok-secret-456",
                                         "pr0xy-pass"};
  const auto check = [&](const http::HttpError& e) {
    for (const auto& s : secrets) {
      EXPECT_EQ(e.chained().find(s), std::string::npos) << e.chained();
    }
  };

  auto refused = run(http::Client().request(
      {.url = "http://user:pa55word@127.0.0.1:" + port + "/x?api_key=qk-secret-123",
       .headers = {{"Authorization", "Bearer tok-secret-456"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Connect);
  EXPECT_EQ(refused.error().message(), "failed to connect to http://127.0.0.1:" + port + "/x");
  check(refused.error());

  for (const auto* proxy : {"http://puser:pr0xy-pass@127.0.0.1:", "bogus://puser:pr0xy-pass@x:"}) {
    SCOPED_TRACE(proxy);
    auto r = run(http::Client({.proxy = {.url = proxy + port}}).request({.url = server_.url("/")}));
    ASSERT_FALSE(r);
    check(r.error());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, InvalidHeadersFailBeforeAnythingIsSent) {
  const http::Headers bad[] = {
      {{"X-Test", "a\r\nX-Injected: 1"}}, {{"Bad Name", "v"}}, {{"", "v"}}};
  for (const auto& headers : bad) {
    auto r = run(http::Client().request({.url = server_.url("/"), .headers = headers}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Other);
  }
  auto injected = run(http::Client().request({.url = server_.url("/"), .headers = bad[0]}));
  EXPECT_EQ(injected.error().chained(),
            "request to " + server_.url("/") + " failed: invalid value of header X-Test");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, BodyCutShortIsAnError) {
  server_.route("/cut", http_close_early(100, "only part"));
  auto r = get(http::Client(), server_.url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Other);
  EXPECT_EQ(r.error().message(), "request to " + server_.url("/cut") + " failed");
  EXPECT_EQ(r.error().causes().size(), 1u);
}

}  // namespace
}  // namespace qb::testing
