/*
 * Checks which initialize responses earn the MCP server entry, and drives the connect, message and
 * disconnect handlers through a stub host. The host returns whatever endpoint the test puts in its
 * field, and the stub endpoint records the calls it gets. That lets one test compare what was
 * forwarded, then clear the field and see the handlers refuse.
 */
#include "core/agents/runtime/session_mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agents/runtime/connection.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"

namespace qb::agents::runtime {
namespace {

// Answers "tools/list" with a fixed result and every other method with -32601.
class EchoEndpoint final : public SessionMcpEndpoint {
 public:
  // Mutable because call() is const and the host hands the endpoint out as a pointer to const.
  mutable std::vector<std::pair<std::string, std::optional<Json>>> calls;
  boost::asio::awaitable<std::expected<Json, SessionMcpError>> call(
      std::string method, std::optional<Json> params) const override {
    // Recorded before the method is judged, so refused calls are counted too.
    calls.emplace_back(method, params);
    if (method == "tools/list") co_return Json{{"tools", Json::array()}};
    co_return std::unexpected(SessionMcpError{-32601, "Method not found: " + method});
  }
};

// The notification and permission overrides give neutral answers; the tests here use only the
// endpoint.
class Host final : public AgentHostHandler {
 public:
  std::shared_ptr<const SessionMcpEndpoint> endpoint;
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(Json) override {
    co_return std::expected<void, acp::AcpError>{};
  }
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(Json) override {
    co_return Json::object();
  }
  std::shared_ptr<const SessionMcpEndpoint> session_mcp_endpoint() const override {
    return endpoint;
  }
};

Json parse(const std::string& text) {
  // value() throws on malformed text, so a typo in a test's JSON ends that test instead of passing
  // on a wrong value.
  return json::parse(text).value();
}

TEST(SessionMcp, OwnServerOnlyForAgentsThatSpeakMcpOverAcp) {
  struct Case {
    std::string initialize;
    std::string servers;
  };
  // Only a JSON true at the end of the path yields the entry. False, a missing key, a string and a
  // null response each give an empty array.
  for (const auto& c : std::vector<Case>{
           {R"({"agentCapabilities":{"mcpCapabilities":{"acp":true}}})",
            R"([{"type":"acp","name":"quillbay","serverId":"quillbay"}])"},
           {R"({"agentCapabilities":{"mcpCapabilities":{"acp":false,"http":true}}})", "[]"},
           {R"({"agentCapabilities":{"mcpCapabilities":{}}})", "[]"},
           {R"({"agentCapabilities":{"mcpCapabilities":{"acp":"yes"}}})", "[]"},
           {"null", "[]"},
       }) {
    EXPECT_EQ(json::to_compact(own_mcp_servers(parse(c.initialize))), c.servers) << c.initialize;
  }
}

TEST(SessionMcp, MessagesGoToTheHostsEndpoint) {
  rt::Runtime runtime(1);
  auto endpoint = std::make_shared<EchoEndpoint>();
  auto host = std::make_shared<Host>();
  host->endpoint = endpoint;

  // "other" is not the own server's name, which shows that connect echoes the id instead of
  // matching it.
  auto connected = runtime.block_on(connect_mcp(host, parse(R"({"serverId":"other"})")));
  ASSERT_TRUE(connected);
  EXPECT_EQ(json::to_compact(*connected), R"({"connectionId":"other"})");

  // No connect returned the id "never-given", yet the message goes through: forwarding depends on
  // the host's endpoint alone.
  auto listed = runtime.block_on(
      forward_mcp_message(host, parse(R"({"connectionId":"never-given","method":"tools/list"})")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::to_compact(*listed), R"({"tools":[]})");
  auto missing = runtime.block_on(
      forward_mcp_message(host, parse(R"({"connectionId":"c","method":"ping","params":{"a":1}})")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32601);
  EXPECT_EQ(missing.error().text, "Method not found: ping");
  // The endpoint's error carries a code and a text only, so the forwarded error has no data.
  EXPECT_EQ(missing.error().data, std::nullopt);
  ASSERT_EQ(endpoint->calls.size(), 2u);
  EXPECT_EQ(endpoint->calls[0].second, std::nullopt);  // absent params stay absent
  EXPECT_EQ(endpoint->calls[1].second, parse(R"({"a":1})"));

  // Without an endpoint: connect and message fail, disconnect still succeeds.
  host->endpoint = nullptr;
  // The two earlier results are overwritten here; the pointer's address decides which handler is
  // called.
  for (auto* answer : {&connected, &listed}) {
    *answer =
        answer == &connected
            ? runtime.block_on(connect_mcp(host, parse(R"({"serverId":"quillbay"})")))
            : runtime.block_on(forward_mcp_message(host, parse(R"({"method":"tools/list"})")));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().code, -32602);
    EXPECT_EQ(answer->error().text, "Invalid params");
    EXPECT_EQ(answer->error().data, Json("this session has no Quillbay MCP server"));
  }
  auto gone = runtime.block_on(disconnect_mcp(parse(R"({"connectionId":"x"})")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Json::object());
  // Still two: the message sent without an endpoint never reached the recorder, which the test
  // keeps alive through its own pointer.
  EXPECT_EQ(endpoint->calls.size(), 2u);
}

}  // namespace
}  // namespace qb::agents::runtime
