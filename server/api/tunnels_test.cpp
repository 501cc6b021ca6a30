/*
 * Runs the tunnel handlers against a real manager started on a test runtime. The list test drives
 * the handler directly and compares the record as exact JSON text, while the stop test goes
 * through the shared handler fixture. Both begin with a state that has no manager and set one
 * later, so the two branches are covered in one test.
 */
#include "server/api/tunnels.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "server/api/answers_test_support.h"

namespace qb::server::api::tunnels {
namespace {

using TunnelEndpoints = testing::HandlerTest;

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
  // A failed tunnel stays in the list, with a null url and its error text inside the status.
  manager->set_failed("ngrok", "ngrok auth token is missing");
  auto listed = runtime.block_on(api_list(state, request));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  auto body = json::Json::parse(listed.body);
  ASSERT_EQ(body.size(), 1u);
  // The uptime depends on the clock, so it is bounded and then erased; what remains can be
  // compared as fixed text.
  EXPECT_LE(body[0]["uptime_secs"].get<std::uint64_t>(), 1u);
  body[0].erase("uptime_secs");
  EXPECT_EQ(json::to_compact(body), R"([{"provider":"ngrok","url":null,"status":{"state":"failed",)"
                                    R"("error":"ngrok auth token is missing"}}])");
  runtime.stop();
}

TEST_F(TunnelEndpoints, TunnelStopAnswersByWhetherOneRan) {
  const auto missing = call(stop_tunnel, {}, {{"provider", "ngrok"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "Tunnel ngrok not found");

  state_.tunnels = std::make_shared<::qb::tunnels::TunnelManager>(
      ::qb::tunnels::TunnelManager::start(runtime_.executor()));
  state_.tunnels->register_tunnel("ngrok");
  // The rows run in order against one manager: "Ngrok" misses because the case differs, the first
  // "ngrok" stops the tunnel, and the second finds it gone.
  for (const auto& [provider, status, text] :
       {std::tuple{"Ngrok", 404u, "Tunnel Ngrok not found"},
        std::tuple{"ngrok", 200u, "Killed tunnel ngrok"},
        std::tuple{"ngrok", 404u, "Tunnel ngrok not found"}}) {
    const auto answer = call(stop_tunnel, {}, {{"provider", provider}});
    EXPECT_EQ(answer.status, status) << provider;
    EXPECT_EQ(answer.body, text);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace qb::server::api::tunnels
