/*
 * Tests the runtime listing and the host stop while no thread is live, and the exact JSON text of
 * the runtime payload. The handlers are called as plain functions on a real runtime, with no HTTP
 * server or routing in between. The payload test needs neither: it fills two runtime views by hand
 * and compares the whole text, so a changed key order fails just like a changed value.
 */
#include "server/api/agents.h"

#include <gtest/gtest.h>

#include <string>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/ws/domains_payloads.h"

namespace qb::server::api::agents {
namespace {

using web_server::Request;
using web_server::Response;

class AgentEndpoints : public ::testing::Test {
 protected:
  // The handler takes the request by reference, so the local must outlive the coroutine; block_on
  // returns only when that has ended.
  Response call(auto handler, std::map<std::string, std::string, std::less<>> params = {}) {
    Request request;
    request.params = std::move(params);
    return runtime_.block_on(handler(state_, request));
  }

  // Order matters here: the folder exists before the variable names it, and both are set before
  // the runtime and state are built. Destruction runs the other way.
  testing::TempDir data_{"agent-endpoints"};
  testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

TEST_F(AgentEndpoints, WithoutLiveRuntimesTheListIsEmptyAndNoHostStops) {
  // The first pass has no channels and takes the early answers; the second has a manager without
  // threads and goes through the listing itself. Both must answer alike.
  for (const bool with_manager : {false, true}) {
    if (with_manager) {
      auto started = ::qb::channels::monitor::start_test_channels(runtime_.executor());
      state_.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
          started.channels.plugin_host,
          workspace::manager::WorkspaceManager::create(runtime_.executor()),
          started.channels.ingress, started.channels.monitor});
    }
    const auto list = call(agent_runtimes);
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.body, "[]");
    const auto host = call(shutdown_thread_host, {{"thread_id", "wt_x"}});
    EXPECT_EQ(host.status, 404u);
    EXPECT_EQ(host.body, "No live host for thread wt_x");
  }
}

TEST(AgentsRuntimePayload, RuntimeWithoutRouteIsTheWorkspacesAndKeysKeepTheirOrder) {
  workspace::manager::ThreadRuntimeView bare;
  bare.status.thread_id = workspace::WorkspaceThreadId("wt_1");
  bare.status.agent_id = "claude";
  bare.status.busy = true;
  bare.status.last_error = "boom";
  // The three agent_* keys are expected from agentInfo; the second view has no live host and
  // expects null for each.
  bare.status.live_host =
      json::Json::parse(R"({"agentInfo":{"name":"claude-code","title":"Claude","version":"2"}})");

  workspace::manager::ThreadRuntimeView routed;
  routed.status.thread_id = workspace::WorkspaceThreadId("wt_2");
  routed.status.cwd = "/work/p";
  routed.status.session_id = "s1";
  routed.routes = {{"telegram", "tg", "42", std::nullopt, std::nullopt},
                   {"web", "web", "ws_wt_2", std::nullopt, std::nullopt}};
  // The primary route sets the expected channel_kind "telegram" and chat_id "42", while
  // attached_routes lists both. The bare view falls back to "workspace" and its own thread id.
  routed.primary_route = routed.routes.front();

  EXPECT_EQ(json::to_compact(ws::domains::agents_runtime_payload({bare, routed})),
            R"([{"thread_id":"wt_1","channel_kind":"workspace","chat_id":"wt_1",)"
            R"("attached_routes":[],"cli_kind":"claude","profile":null,"profile_label":null,)"
            R"("session_id":null,"workspace":"","busy":true,"failed":"boom","started_at":0,)"
            R"("agent_name":"claude-code","agent_title":"Claude","agent_version":"2",)"
            R"("multi_agent_turns":[],"subagents":[]},)"
            R"({"thread_id":"wt_2","channel_kind":"telegram","chat_id":"42",)"
            R"("attached_routes":[{"channel_kind":"telegram","chat_id":"42"},)"
            R"({"channel_kind":"web","chat_id":"ws_wt_2"}],"cli_kind":"","profile":null,)"
            R"("profile_label":null,"session_id":"s1","workspace":"/work/p","busy":false,)"
            R"("failed":null,"started_at":0,"agent_name":null,"agent_title":null,)"
            R"("agent_version":null,"multi_agent_turns":[],"subagents":[]}])");
}

}  // namespace
}  // namespace qb::server::api::agents
