// Remote chat file downloads against a real local HTTP server: the host name resolves only to the
// vetted addresses, redirects are not followed, and the body is streamed through.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "server/api/files_download.h"

namespace qb::server::api::files {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using namespace std::chrono_literals;

// Resolves the listed names only; every other name fails.
Resolver fake_resolver(std::map<std::string, std::vector<address>> names) {
  // The name map lives in the closure, not in the coroutine's frame, so the resolver object must
  // outlive each lookup still being awaited. `host` is taken by value and stays valid across a
  // suspension.
  return [names = std::move(names)](
             std::string host,
             std::uint16_t) -> asio::awaitable<std::expected<std::vector<address>, std::string>> {
    const auto it = names.find(host);
    // An unlisted name is an error, while a name listed with an empty vector succeeds with no
    // addresses. The failure cases below rely on both, as each has its own error text.
    if (it == names.end()) co_return std::unexpected(std::string("no such host"));
    co_return it->second;
  };
}

// Takes the response by reference, so the caller must keep it alive until the drain has finished;
// `fetch` holds it as a local.
asio::awaitable<std::string> drain(web_server::Response& response) {
  // A response without a stream carries its whole text in `body`. Otherwise pieces are joined
  // until `next()` yields none, so a body cut short comes back as the part that had arrived.
  if (!response.stream) co_return response.body;
  std::string out;
  while (auto piece = co_await response.stream->next()) out += *piece;
  co_return out;
}

class RemoteChatFile : public ::testing::Test {
 protected:
  // Holds refusals and answers alike, so tests compare both the same way. An empty optional means
  // the header was absent, or that the download failed before there was an answer.
  struct Outcome {
    unsigned status = 0;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> disposition;
  };

  // The parameters are taken by value because the coroutine outlives the full expression that
  // creates it; references to the caller's temporaries could dangle.
  static asio::awaitable<Outcome> fetch(DownloadRequest request, DownloadOptions options) {
    auto answer = co_await download(std::move(request), std::move(options));
    Outcome out;
    if (!answer) {
      out.status = answer.error().status;
      out.body = answer.error().text;
      co_return out;
    }
    out.status = answer->status;
    std::string body = co_await drain(*answer);
    out.body = std::move(body);
    // The header is copied into a string of its own, because `answer` is gone once the coroutine
    // ends.
    if (auto v = answer->header("content-type")) out.content_type = std::string(*v);
    if (auto v = answer->header("content-disposition")) out.disposition = std::string(*v);
    co_return out;
  }

  Outcome get(DownloadRequest request, DownloadOptions options) {
    return runtime_.block_on(fetch(std::move(request), std::move(options)));
  }

  // Loopback counts as public here, so that the local server stands for a remote one.
  DownloadOptions loopback_allowed(std::map<std::string, std::vector<address>> names) {
    DownloadOptions options;
    options.refuse = [](const address& a) { return !a.is_loopback() && is_local_or_private(a); };
    options.resolve = fake_resolver(std::move(names));
    return options;
  }

  std::string url(std::string_view host, std::string_view path) {
    // `path` must bring its leading slash and may carry a query and a fragment, since it is
    // appended unchanged.
    return "http://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(path);
  }

  // The order of these members matters: `env_` needs the path of `data_`, and `server_` needs
  // `runtime_`. Destruction runs in reverse, so the server goes before its runtime and the
  // variable is restored before the folder goes.
  testing::TempDir data_{"remote-chat-file"};
  testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::HttpServer server_{runtime_};
  const address loopback_ = asio::ip::make_address("127.0.0.1");
};

TEST_F(RemoteChatFile, NameResolvesOnlyToTheVettedAddressAndTheBodyStreams) {
  // The body comes in three pieces, so the expected text appears only if all of them are passed on
  // in order.
  server_.route("/dir/report.csv",
                testing::http_slow({"a,b\n", "1,2\n", "3,4\n"}, std::chrono::milliseconds(5)));
  const auto got = get({.uri = url("files.example", "/dir/report.csv?x=1#frag")},
                       loopback_allowed({{"files.example", {loopback_}}}));
  EXPECT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.body, "a,b\n1,2\n3,4\n");
  EXPECT_EQ(got.content_type, "text/csv; charset=utf-8");
  // The file name is the last path segment without query or fragment: `/dir/report.csv?x=1#frag`
  // gives `report.csv`.
  EXPECT_EQ(got.disposition, "attachment; filename=\"report.csv\"; filename*=UTF-8''report.csv");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query reaches the server, the fragment does not. The Host header below keeps the name from
  // the URL, although the connection went to 127.0.0.1.
  EXPECT_EQ(seen[0].target, "/dir/report.csv?x=1");
  EXPECT_EQ(seen[0].header("host"), "files.example:" + std::to_string(server_.port()));
}

TEST_F(RemoteChatFile, ContentTypeComesFromTheDeclarationThenTheUpstreamThenTheName) {
  server_.route("/typed.bin", testing::http_reply(200, "x", {{"Content-Type", "image/png"}}));
  // The value holds a non-ASCII character, and the last case expects it to be passed over in
  // favour of the type derived from `.md`.
  server_.route("/odd.md", testing::http_reply(200, "x", {{"Content-Type", "text/\xC3\xA9"}}));
  const auto options = loopback_allowed({{"h.example", {loopback_}}});
  struct Case {
    std::string path;
    std::optional<std::string> mime;
    bool inline_display;
    std::string type;
    std::string disposition_start;
  };
  // The first two rows fetch the same file and both ask for inline display. Undeclared, it keeps
  // the upstream's image/png and is shown inline; declared as text/plain, it becomes an attachment
  // despite the request.
  const Case cases[] = {
      {"/typed.bin", std::nullopt, true, "image/png", "inline;"},
      {"/typed.bin", "text/plain", true, "text/plain", "attachment;"},
      {"/odd.md", std::nullopt, false, "text/markdown; charset=utf-8", "attachment;"},
  };
  for (const auto& c : cases) {
    const auto got = get(
        {.uri = url("h.example", c.path), .mime_type = c.mime, .inline_display = c.inline_display},
        options);
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.content_type, c.type) << c.path;
    // The presence check comes first, so a missing header fails the expectation instead of
    // dereferencing an empty optional.
    EXPECT_TRUE(got.disposition && got.disposition->starts_with(c.disposition_start));
  }
}

TEST_F(RemoteChatFile, FailuresAnswerTheirStatus) {
  server_.route("/moved", testing::http_redirect(301, "http://127.0.0.1/elsewhere"));
  server_.route("/gone", testing::http_reply(404, "no"));
  const auto public_address = asio::ip::make_address("93.184.216.34");
  const auto private_address = asio::ip::make_address("10.0.0.7");
  // Nothing listens on port 1 of the loopback address.
  const std::string closed = "http://closed.example:1/x";
  // Each case carries its own options because the guard differs: the last two set only `resolve`
  // and so keep the default `refuse`.
  struct Case {
    std::string uri;
    DownloadOptions options;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {url("h.example", "/moved"), loopback_allowed({{"h.example", {loopback_}}}), 502,
       "upstream returned 301 Moved Permanently"},
      {url("h.example", "/gone"), loopback_allowed({{"h.example", {loopback_}}}), 502,
       "upstream returned 404 Not Found"},
      {url("nowhere.example", "/x"), loopback_allowed({}), 502,
       "failed to resolve remote file host: no such host"},
      {url("empty.example", "/x"), loopback_allowed({{"empty.example", {}}}), 502,
       "remote file host did not resolve"},
      // One private address among public ones refuses the host, with the strict guard.
      {url("mixed.example", "/x"),
       DownloadOptions{.resolve =
                           fake_resolver({{"mixed.example", {public_address, private_address}}})},
       403, "remote file host resolves to a local or private address"},
      {url("loop.example", "/x"),
       DownloadOptions{.resolve = fake_resolver({{"loop.example", {loopback_}}})}, 403,
       "remote file host resolves to a local or private address"},
  };
  for (const auto& c : cases) {
    const auto got = get({.uri = c.uri}, c.options);
    EXPECT_EQ(got.status, c.status) << c.uri;
    // Several cases share status 502, so only the text tells a failed lookup from an empty one or
    // an upstream error.
    EXPECT_EQ(got.body, c.text) << c.uri;
  }
  // Kept out of the table because only the start of the message is fixed; the rest depends on the
  // connection error.
  const auto refused = get({.uri = closed}, loopback_allowed({{"closed.example", {loopback_}}}));
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.body.starts_with("upstream request failed: ")) << refused.body;
  // The redirect was not followed, and the refused hosts were never contacted.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(RemoteChatFile, AStalledUpstreamFailsBeforeItsAnswerAndEndsTheBodyAfterIt) {
  server_.route("/silent", testing::http_stall());
  server_.route("/half", testing::http_stall_after("first piece"));
  auto options = loopback_allowed({{"h.example", {loopback_}}});
  // A short limit keeps the test quick, as both routes stall until it runs out.
  options.read_limit = 300ms;
  const auto silent = get({.uri = url("h.example", "/silent")}, options);
  EXPECT_EQ(silent.status, 502u);
  EXPECT_TRUE(silent.body.starts_with("upstream request failed: ")) << silent.body;
  // Once the answer has begun only the body can end early.
  const auto half = get({.uri = url("h.example", "/half")}, options);
  // The 200 was already passed on when the stall came, so it can no longer become a 502; the
  // reader just gets a shorter body.
  EXPECT_EQ(half.status, 200u);
  EXPECT_EQ(half.body, "first piece");
}

}  // namespace
}  // namespace qb::server::api::files
