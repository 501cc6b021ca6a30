/*
 * Runs the route table through the router that make_router builds, without a socket. A fixture
 * writes a small web directory, and its send() turns a method and target into a loopback request
 * and waits for the router's answer. The tests read status, body and headers to pin which paths
 * reach a file, the index page, an error or a guarded route. The last test reads the table itself
 * and needs no router.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "server/web_server/auth.h"
#include "server/web_server/static_files.h"

namespace qb::server::routes {
namespace {

using namespace web_server;

const std::string kApi(64, 'a');
const std::string kMcp(64, 'm');

struct Fixture {
  // Members are destroyed in reverse order: the router goes first, then the runtime, and last the
  // directory the files are read from.
  testing::TempDir dir{"webui"};
  rt::Runtime runtime;
  std::shared_ptr<RequestRouter> router;

  explicit Fixture(bool builtin = false) {
    testing::write_file(dir / "index.html", "<html>app</html>");
    testing::write_file(dir / "assets" / "app.js", "let a = 1;");
    testing::write_file(dir / "favicon.ico", "ICO");
    // Lies in the web directory but outside assets/, so a request that climbed out of assets/ with
    // ".." would find a real file and show its text.
    testing::write_file(dir / "secret.txt", "do not serve");
    WebServerState state;
    state.web_dist = dir.path();
    state.port = 12358;
    RouterSetup setup;
    setup.tokens = {kApi, kMcp};
    setup.builtin_index = builtin;
    // With stub handlers an admitted request answers 204 and names its pattern in x-qb-admitted,
    // which the tests read in place of real results.
    setup.stub_handlers = true;
    router = make_router(std::move(state), std::move(setup), table());
  }

  Response send(Method method, std::string target, std::vector<http::Header> headers = {}) {
    Request r;
    r.method = method;
    r.target = target;
    // "/x?a=1" gives path "/x" and query "a=1"; without a "?", q is npos and the whole target is
    // the path.
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = std::move(headers);
    r.headers.push_back({"Host", "127.0.0.1:12358"});
    r.peer = boost::asio::ip::make_address("127.0.0.1");
    return runtime.block_on(router->handle(r));
  }
};

TEST(RouteTable, MountFallbackStaticFilesAndNothingOutside) {
  Fixture f;
  struct Case {
    Method method;
    const char* target;
    unsigned status;
    const char* body;  // nullptr: not checked
  };
  // An unmatched path under the mount gets the index page with status 200, for GET and POST alike,
  // but one under /bridge/ or /local-agent/, or a missing asset, gets 404. "/qb/secret.txt" also
  // shows the index page, not the file. "/qb" without its slash lies outside the mount.
  const std::vector<Case> cases = {
      {Method::Get, "/qb/", 200, "<html>app</html>"},
      {Method::Get, "/qb/settings/profiles", 200, "<html>app</html>"},
      {Method::Post, "/qb/api/not-a-route", 200, "<html>app</html>"},
      {Method::Post, "/qb/bridge/x/y/v1/nothing", 404,
       R"({"error":{"message":"API route not found","type":"quillbay_bridge_error"}})"},
      {Method::Get, "/qb/local-agent/", 404, nullptr},
      {Method::Get, "/qb/assets/app.js", 200, "let a = 1;"},
      {Method::Head, "/qb/assets/app.js", 200, nullptr},
      {Method::Get, "/qb/assets/missing.js", 404, ""},
      {Method::Get, "/qb/assets/../secret.txt", 404, ""},
      {Method::Get, "/qb/assets/%2e%2e/secret.txt", 404, ""},
      {Method::Get, "/qb/favicon.ico", 200, "ICO"},
      {Method::Get, "/qb/secret.txt", 200, "<html>app</html>"},
      {Method::Get, "/favicon.ico", 404, ""},
      {Method::Get, "/qb", 404, ""},
      {Method::Get, "/api/settings", 404, ""},
      {Method::Delete, "/qb/api/settings", 405, ""},
      {Method::Get, "/qb/api/service/health", 204, ""},
  };
  for (const auto& c : cases) {
    // Percent-decoded the way the listener decodes a path.
    const std::string target = auth::percent_decode(c.target);
    const auto r = f.send(c.method, target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.target;
  }
  const auto js = f.send(Method::Get, "/qb/assets/app.js");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  const auto index = f.send(Method::Get, "/qb/");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  // Nothing outside the mount: dev servers are proxied on an origin of their own.
  const auto outside = f.send(Method::Get, "/x");
  EXPECT_EQ(outside.status, 404u);
  EXPECT_FALSE(outside.header("location"));
  EXPECT_EQ(outside.header("cache-control"), "no-store");
  EXPECT_EQ(f.send(Method::Post, "/x", {{"Cookie", "qb_preview_server=a.b"}}).status, 404u);
}

TEST(RouteTable, IndexFailuresAndTheBuiltInPage) {
  {
    Fixture f;
    std::filesystem::remove(f.dir / "index.html");
    const auto r = f.send(Method::Get, "/qb/some/page");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(r.body.starts_with("Failed to load index.html: ")) << r.body;
    // The byte 0xff can't occur in UTF-8, so a page that exists but isn't valid text also answers
    // 500. The rebuilt page below is served by the same router, so a changed file needs no
    // restart.
    testing::write_file(f.dir / "index.html", "bad \xff utf-8");
    EXPECT_EQ(f.send(Method::Get, "/qb/").status, 500u);
    testing::write_file(f.dir / "index.html", "<p>rebuilt</p>");
    EXPECT_EQ(f.send(Method::Get, "/qb/").body, "<p>rebuilt</p>");
  }
  {
    Fixture f(/*builtin=*/true);
    const auto r = f.send(Method::Get, "/qb/");
    EXPECT_EQ(r.status, 200u);
    // The fixture's index.html exists here too, so this shows that the built-in page wins over the
    // file.
    EXPECT_EQ(r.body, builtin_index_page());
  }
  testing::TempDir empty("noui");
  EXPECT_EQ(resolve_web_dist(empty / "missing").error(),
            "Web dist not found: " + (empty / "missing").string());
  EXPECT_EQ(resolve_web_dist(empty.path()).error(),
            "index.html not found in " + empty.path().string());
}

TEST(RouteTable, PreflightIsAnsweredBeforeTheGuardWithoutPatch) {
  Fixture f;
  const auto r = f.send(Method::Options, "/qb/api/settings",
                        {{"Origin", "https://elsewhere.test"},
                         {"Access-Control-Request-Method", "PUT"},
                         {"Access-Control-Request-Headers", "authorization"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  const auto methods = std::string(r.header("access-control-allow-methods").value_or(""));
  EXPECT_NE(methods.find("PUT"), std::string::npos);
  EXPECT_EQ(methods.find("PATCH"), std::string::npos);
  EXPECT_FALSE(r.header("access-control-allow-credentials"));
}

TEST(RouteTable, PathParametersReachTheGuardedRoute) {
  Fixture f;
  const auto r = f.send(Method::Post, "/qb/api/agents/claude/launch-sessions/s1/archive",
                        {{"Authorization", "Bearer " + kApi}});
  EXPECT_EQ(r.status, 204u);
  // The header names the matched pattern without "/qb", which shows that the request passed the
  // token guard with "claude" and "s1" filling the two parameters.
  EXPECT_EQ(r.header("x-qb-admitted"),
            "/api/agents/{agent_id}/launch-sessions/{session_id}/archive");
  // An empty segment does not fill a parameter; a trailing slash is another path.
  EXPECT_EQ(
      f.send(Method::Delete, "/qb/api/sessions/", {{"Authorization", "Bearer " + kApi}}).status,
      200u);
  EXPECT_EQ(f.send(Method::Get, "/qb/api/settings/", {{"Authorization", "Bearer " + kApi}}).status,
            200u);
}

TEST(RouteTable, TableCountsAndGroups) {
  // One set per group, indexed by the enum's value, so a fourth group would need a larger array.
  // Sets drop repeats: a pattern listed for two methods counts once, and the sizes below are
  // distinct paths, not table rows.
  std::set<std::string> paths[3];
  for (const auto& r : table()) paths[static_cast<int>(r.group)].insert(std::string(r.pattern));
  // The preview pages are served by a listener of their own; the API gives their tickets.
  EXPECT_EQ(paths[0].size(), 55u);
  EXPECT_EQ(paths[1].size(), 14u);
  EXPECT_EQ(paths[2].size(), 3u);
  EXPECT_TRUE(paths[0].contains("/api/preview/tickets"));
}

}  // namespace
}  // namespace qb::server::routes
