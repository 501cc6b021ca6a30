/*
 * Runs the client choice against local HTTP servers and a settings file in a temporary data
 * directory. One server plays the upstream and one the proxy, and their different bodies show
 * which way a request went. The tests without traffic compare client pointers or error texts
 * instead.
 */
#include "server/bridge/upstream_client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/http_server.h"

namespace qb::server::bridge {
namespace {

class UpstreamClientTest : public config::testing::TempDataDirTest {
 protected:
  // The answer of `url` through the client the profile gets.
  std::expected<http::Response, http::HttpError> fetch(const profiles::ProfileDef& profile,
                                                       const std::string& url) {
    // The EXPECT only records a failure and does not stop the helper, so the profiles passed in
    // must be ones that get a client.
    auto client = upstream_http_client(state_, profile);
    EXPECT_TRUE(client.has_value()) << client.error();
    http::Request request{.url = url};
    return runtime_.block_on((*client)->request(std::move(request)));
  }

  rt::Runtime runtime_;
  // Built by a lambda called at once, so that each test has its own shared client, whose address
  // can be compared.
  web_server::WebServerState state_ = [] {
    web_server::WebServerState state;
    state.http_client =
        std::make_shared<const http::Client>(http::Options{.redirects = {.max = 0}});
    return state;
  }();
};

TEST_F(UpstreamClientTest, TheSettingsProxyCarriesTheCallsOfProfilesThatAskForIt) {
  qb::testing::HttpServer upstream(runtime_);
  upstream.route("/v1/models", qb::testing::http_reply(200, "direct"));
  qb::testing::HttpServer proxy(runtime_);
  proxy.route("/v1/models", qb::testing::http_reply(200, "proxied"));
  write_settings(R"({"proxy":{"enabled":true,"http_proxy":")" + proxy.url() +
                 R"(","no_proxy":"skipped.test"}})");
  // Both spellings point at the proxy, so a client that read the environment would answer
  // "proxied" for the plain profile.
  env_.set("http_proxy", proxy.url());
  env_.set("HTTP_PROXY", proxy.url());

  profiles::ProfileDef plain;
  // Not through the proxy of the environment either.
  auto direct = fetch(plain, upstream.url("/v1/models"));
  ASSERT_TRUE(direct.has_value()) << direct.error().chained();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());

  profiles::ProfileDef proxied;
  proxied.use_settings_proxy = true;
  // The host need not resolve: the proxy receives the request and answers it itself.
  auto through = fetch(proxied, "http://provider.test/v1/models");
  ASSERT_TRUE(through.has_value()) << through.error().chained();
  EXPECT_EQ(through->body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP request through a proxy names the full URL as its target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://provider.test/v1/models");
}

TEST_F(UpstreamClientTest, ADisabledProxyLeavesTheSharedClient) {
  write_settings(R"({"proxy":{"enabled":false,"http_proxy":"http://127.0.0.1:9"}})");
  profiles::ProfileDef proxied;
  proxied.use_settings_proxy = true;
  auto client = upstream_http_client(state_, proxied);
  ASSERT_TRUE(client.has_value());
  // Same address means the shared client itself was handed out, not a copy with equal options.
  EXPECT_EQ(client->get(), state_.http_client.get());
}

TEST_F(UpstreamClientTest, AnEnabledProxyNeedsAUsableUrl) {
  profiles::ProfileDef proxied;
  proxied.use_settings_proxy = true;
  // A blank URL must give the same error as a missing one.
  write_settings(R"({"proxy":{"enabled":true,"http_proxy":"  "}})");
  auto empty = upstream_http_client(state_, proxied);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            "Settings proxy is enabled for this profile but HTTP proxy URL is empty");

  // Settings are cached, so the second file is sure to be read only after the cache has been
  // cleared.
  config::clear_settings_cache();
  write_settings(R"({"proxy":{"enabled":true,"http_proxy":"http://"}})");
  auto invalid = upstream_http_client(state_, proxied);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("invalid Settings proxy HTTP URL: ")) << invalid.error();
}

}  // namespace
}  // namespace qb::server::bridge
