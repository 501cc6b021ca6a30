#include "server/api/tunnels.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/rt/runtime.h"

namespace qb::server::api::tunnels {
namespace {

TEST(TunnelsApi, ListsEveryTunnelAsItsOutwardRecord) {
  rt::Runtime runtime;
  auto manager = std::make_shared<::qb::tunnels::TunnelManager>(
      ::qb::tunnels::TunnelManager::start(runtime.executor()));
  web_server::WebServerState state;
  web_server::Request request;

  // No manager and an empty one both answer the empty array.
  auto none = runtime.block_on(api_list(state, request));
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "[]");
  state.tunnels = manager;
  EXPECT_EQ(runtime.block_on(api_list(state, request)).body, "[]");

  manager->register_tunnel("ngrok");
  manager->set_failed("ngrok", "ngrok auth token is missing");
  auto listed = runtime.block_on(api_list(state, request));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  auto body = json::Json::parse(listed.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_LE(body[0]["uptime_secs"].get<std::uint64_t>(), 1u);
  body[0].erase("uptime_secs");
  EXPECT_EQ(json::to_compact(body), R"([{"provider":"ngrok","url":null,"status":{"state":"failed",)"
                                    R"("error":"ngrok auth token is missing"}}])");
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::api::tunnels
