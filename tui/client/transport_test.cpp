/*
 * Checks how a connection is chosen, reloaded and turned into addresses and error texts, using
 * literal inputs and an auth.json in a temporary folder; no socket is opened. Two helpers flatten
 * an outcome into one string, so that a success and an error compare in the same way: one for the
 * pure decision, one for the start that reads the file. The decision and address tests loop over
 * tables. The start and reload tests are sequences over a single auth.json: each step depends on
 * what the step before left on disk, so their order matters.
 */
#include "tui/client/transport.h"

#include <gtest/gtest.h>

#include "core/http/form.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::tui::client {
namespace {

using Opt = std::optional<std::string>;

// "base | token | source" or the error message.
std::string resolved(Opt base, Opt token, std::optional<AuthFile> auth) {
  // Auth is required in each case here, so a missing token must come out as an error text.
  auto info = resolve_connection(base, token, auth, true);
  if (!info) return auth_resolve_message(info.error(), base.value_or(""));
  return info->base_url + " | " + info->token.value_or("<none>") + " | " + info->token_source;
}

TEST(DashboardConnection, ResolutionSendsTheFileTokenOnlyToItsOwnLoopbackPort) {
  const AuthFile file{4100, "file-token"};
  const AuthFile port80{80, "file-token"};
  struct Case {
    Opt base;
    Opt token;
    std::optional<AuthFile> auth;
    const char* expected;
  };
  // Without a token the host is matched literally: localhost and [::1] are refused although port
  // 4100 fits, and so is https on 127.0.0.1. A given token skips that check, so "::not a url" is
  // an error without one and passes unchanged with "t". A given token also leaves the file's port
  // unused: with no base URL the result is port 12358, not 4100.
  const std::vector<Case> cases = {
      {{}, {}, file, "http://127.0.0.1:4100/qb | file-token | auth-file"},
      {{}, "given", file, "http://127.0.0.1:12358/qb | given | args"},
      {{}, " given\n", {}, "http://127.0.0.1:12358/qb | given | args"},
      {"http://127.0.0.1:4100/qb//", {}, file, "http://127.0.0.1:4100/qb | file-token | auth-file"},
      {"http://localhost:4100/qb",
       {},
       file,
       "refusing to reuse local auth for http://localhost:4100/qb; pass --token explicitly"},
      {"http://127.0.0.1/qb", {}, port80, "http://127.0.0.1/qb | file-token | auth-file"},
      {"https://127.0.0.1:4100/qb",
       {},
       file,
       "refusing to reuse local auth for https://127.0.0.1:4100/qb; pass --token explicitly"},
      {"http://127.0.0.1:4101/qb",
       {},
       file,
       "refusing to reuse local auth for http://127.0.0.1:4101/qb; pass --token explicitly"},
      {"http://[::1]:4100/qb",
       {},
       file,
       "refusing to reuse local auth for http://[::1]:4100/qb; pass --token explicitly"},
      {"::not a url", {}, file, "invalid base url: ::not a url"},
      {"::not a url", "t", file, "::not a url | t | args"},
      {"http://example.com/", "t", {}, "http://example.com | t | args"},
      {{}, {}, {}, "auth is required"},
  };
  for (const auto& c : cases) {
    // The rows share this one check, so the streamed base and token tell which row failed.
    EXPECT_EQ(resolved(c.base, c.token, c.auth), c.expected)
        << c.base.value_or("<none>") << " / " << c.token.value_or("<none>");
  }
}

// Each row drops the strongest input left, which shows the precedence. A given file path is used
// as it stands, while a folder gets auth.json appended.
TEST(DashboardConnection, AuthFileLocation) {
  EXPECT_EQ(resolve_auth_file("/a/x.json", "/d", "/h"), "/a/x.json");
  EXPECT_EQ(resolve_auth_file({}, "/d", "/h"), "/d/auth.json");
  EXPECT_EQ(resolve_auth_file({}, {}, "/h"), "/h/.quillbay/auth.json");
  EXPECT_EQ(resolve_auth_file({}, {}, {}), ".quillbay/auth.json");
}

TEST(DashboardConnection, StartupReadsTheFileOnlyWhenItMatters) {
  testing::TempDir dir;
  const auto path = dir / "auth.json";
  // Only these three inputs are set. The environment's file, the data folder and home stay empty,
  // so the result doesn't depend on the machine that runs the test.
  auto start = [&](Opt base, Opt token) {
    StartupInputs in{.base_url = base, .token = token, .auth_file = path.string()};
    auto state = resolve_startup_connection(in);
    if (!state) return state.error().message();
    auto snap = (*state)->snapshot();
    // A state that holds a file path can re-read its token later ("reloads"); one with a token
    // from the options holds none ("fixed").
    return snap.base_url + " | " + snap.token.value_or("<none>") + " | " +
           ((*state)->auth_file() ? "reloads" : "fixed");
  };
  // Must run before the first write: a file that doesn't exist is reported as missing auth, not as
  // a read error.
  EXPECT_EQ(
      start({}, {}),
      "auth is required; pass --token or start Quillbay so auth.json exists at " + path.string());
  // Only the start of the message is compared, because the rest is the JSON reader's own wording.
  testing::write_file(path, "{not json");
  EXPECT_TRUE(start({}, {}).starts_with("client error: failed to decode response body: "));
  // A token given: the broken file is not read at all.
  EXPECT_EQ(start({}, "t"), "http://127.0.0.1:12358/qb | t | fixed");
  // The raw string holds the JSON escape \n, so the token ends in a newline, which must be trimmed
  // to give "abc". The extra key must not disturb the parse.
  testing::write_file(path, R"({"port":4100,"token":"abc\n","mcp_token":"m"})");
  EXPECT_EQ(start({}, {}), "http://127.0.0.1:4100/qb | abc | reloads");
  EXPECT_EQ(start("http://localhost:4100/qb", {}),
            "refusing to reuse local auth for http://localhost:4100/qb; pass --token explicitly");
  testing::write_file(path, R"({"port":4100})");
  EXPECT_EQ(start({}, {}), "client error: failed to decode response body: missing field `token`");
  // A folder in the file's place exists but can't be read as a file, which forces the read error
  // without relying on permissions.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(start({}, {}).starts_with("failed to read auth file " + path.string() + ": "));
}

TEST(DashboardConnection, ReloadReplacesOnlyAChangedTokenAndNeverTheAddress) {
  testing::TempDir dir;
  const auto path = dir / "auth.json";
  testing::write_file(path, R"({"port":4100,"token":"one"})");
  // Starts with the token that the file already holds, so the first reload finds nothing to
  // replace and answers false.
  ConnectionState state("http://127.0.0.1:4100/qb", "one", path);
  EXPECT_FALSE(state.reload_auth());
  // Port and token both change, but only the token may be taken over, trimmed from " two " to
  // "two"; the address stays on port 4100.
  testing::write_file(path, R"({"port":5000,"token":" two "})");
  EXPECT_TRUE(state.reload_auth());
  EXPECT_EQ(state.snapshot().token, "two");
  EXPECT_EQ(state.snapshot().base_url, "http://127.0.0.1:4100/qb");
  // A failed read must leave the last good token in place.
  std::filesystem::remove(path);
  EXPECT_FALSE(state.reload_auth());
  EXPECT_EQ(state.snapshot().token, "two");

  // Without a file path there is nothing to re-read, so the token "x" can't be replaced.
  ConnectionState given("http://127.0.0.1:4100/qb", "x", std::nullopt);
  EXPECT_FALSE(given.reload_auth());
}

TEST(DashboardAddresses, UrlsAndQueries) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // This token has characters that percent-encoding would change, and it must not show up in the
  // websocket URLs expected below.
  const ConnectionSnapshot plain{"http://127.0.0.1:12358/qb", "a+b/c="};
  const ConnectionSnapshot secure{"https://127.0.0.1:8443/qb/", std::nullopt};
  // A pair without a value is left out, so in the first query row "?" goes to b and not to a; an
  // empty value still gives "e=". Encoding works on UTF-8 bytes: "é" is C3 A9 and becomes %C3%A9.
  // A space becomes %20, not "+".
  const std::vector<Case> cases = {
      {join_url("http://127.0.0.1:12358/qb//", "//api/sessions"),
       "http://127.0.0.1:12358/qb/api/sessions"},
      {join_url("http://127.0.0.1:12358/qb/", "/api/tunnels"),
       "http://127.0.0.1:12358/qb/api/tunnels"},
      {join_url("127.0.0.1:12358/qb", "/api/x"), "127.0.0.1:12358/qb/api/x"},
      {websocket_url(plain, chat_endpoint("tui")), "ws://127.0.0.1:12358/qb/ws/chat?channel=tui"},
      {websocket_url(secure, tunnels_endpoint()), "wss://127.0.0.1:8443/qb/ws/tunnels"},
      {websocket_url({"ws://h/qb", {}}, sessions_endpoint()), "ws://h/qb/ws/sessions"},
      {websocket_url(plain, agents_endpoint()), "ws://127.0.0.1:12358/qb/ws/agents/runtime"},
      {path_with_query("/x", {{"a", {}}, {"b", "1 2"}, {"c", "x&y=z"}}), "/x?b=1%202&c=x%26y%3Dz"},
      {path_with_query("/x", {{"a", {}}}), "/x"},
      {path_with_query("/x", {{"e", ""}}), "/x?e="},
      {http::percent_encode("A-z_0.9~"), "A-z_0.9~"},
      {http::percent_encode("a/b"), "a%2Fb"},
      {http::percent_encode("%"), "%25"},
      {http::percent_encode("é"), "%C3%A9"},
      {http::percent_encode("+/=\n"), "%2B%2F%3D%0A"},
      {bearer_value({"b", "tok\n"}, true).value_or("<none>"), "Bearer tok"},
      {bearer_value({"b", "tok"}, false).value_or("<none>"), "<none>"},
      {bearer_value({"b", {}}, true).value_or("<none>"), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DashboardErrors, MessageForms) {
  // The body is printed as JSON, hence the quotes around boom; the null body in the next check
  // prints as null.
  EXPECT_EQ(ApiError::http(500, Json("boom")).message(), "server returned HTTP 500: \"boom\"");
  EXPECT_EQ(ApiError::http(404, nullptr).message(), "server returned HTTP 404: null");
  EXPECT_EQ(ApiError::encode("x").message(), "failed to encode request body: x");
  // The wrapped error's full message follows the outer prefix, so both prefixes appear.
  EXPECT_EQ(TransportError::client(ApiError::decode("bad")).message(),
            "client error: failed to decode response body: bad");
  EXPECT_EQ(TransportError::reach("http://h/api/x", "refused").message(),
            "failed to reach http://h/api/x: refused");
  EXPECT_EQ(TransportError::io("enabling raw mode", "EIO").message(),
            "I/O error while enabling raw mode: EIO");
}

}  // namespace
}  // namespace qb::tui::client
