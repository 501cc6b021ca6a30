/*
 * Checks the endpoint mostly by exact response text, so a change in member order, wording or error
 * code shows up as a failure. Most cases go through the fixture, which posts a body to handle_post
 * and offers helpers for tool calls and expected errors. The in-process test calls McpLocalServer
 * directly on the same fixture state, and the keep-alive test pulls chunks from the stream by
 * hand. Table rows run in a loop and print their input on failure.
 */
#include "server/mcp/endpoint.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "server/api/answers_test_support.h"
#include "server/mcp/jsonrpc.h"

namespace qb::server::mcp {
namespace {

using json::Json;

// Runs handle_post through the base fixture's call(); tests that need another entry use runtime_
// and state_ directly.
class McpEndpoint : public api::testing::HandlerTest {
 protected:
  web_server::Response post(std::string body) { return call(handle_post, std::move(body)); }
  // The checks are EXPECTs, so a wrong status is reported along with the body, and parsing is
  // still tried afterwards.
  Json post_json(std::string body) {
    auto answer = post(std::move(body));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    return json::parse(answer.body).value();
  }
  // The whole response of a tools/call with `params` (compact JSON text).
  std::string tool_call(const std::string& params) {
    // The id is fixed at 7, which is also the default id of error(), so the two can be compared
    // directly.
    return post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}").body;
  }
  // Spells the text out by hand rather than through error_response, which keeps the expectation
  // independent of the code under test. `message` is inserted unescaped, so it must hold no quotes
  // or backslashes.
  std::string error(std::int64_t code, const std::string& message, const std::string& id = "7") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + R"("}})";
  }
};

// Compares compact text and not Json values, because the order of members is part of what is
// checked.
TEST_F(McpEndpoint, ResponseBuildersKeepTheirMemberOrder) {
  EXPECT_EQ(json::to_compact(tool_result_ok(Json(1), "done")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})");
  EXPECT_EQ(
      json::to_compact(tool_result_error(Json("a"), "no")),
      R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"no"}],"isError":true}})");
  EXPECT_EQ(json::to_compact(jsonrpc::error_response(Json(), -32601, "x")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"x"}})");
  EXPECT_EQ(append_warnings("t", std::nullopt, std::nullopt), "t");
  // A second warning without a first still opens with the blank line; the separator depends on
  // what was written before, not on the position.
  EXPECT_EQ(append_warnings("t", std::nullopt, "b"), "t\n\nWarning: b");
  EXPECT_EQ(append_warnings("t", "a", "b"), "t\n\nWarning: a\nWarning: b");
}

// Covers requests that are answered without running a tool, all with status 200, errors included.
TEST_F(McpEndpoint, MethodTableAndVersionRules) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // The rows show that a missing id becomes null, that an object id is echoed whole, that unused
  // params such as 5 are ignored, that method names are case-sensitive, and that the version must
  // equal "2.0" exactly and is checked before the notification prefix.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":"r","method":"resources/list","params":5})",
       R"({"jsonrpc":"2.0","id":"r","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":{"k":1},"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":{"k":1},"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", error(-32601, "Method not found: ping", "3")},
      {R"({"jsonrpc":"2.0","id":3,"method":"Tools/List"})",
       error(-32601, "Method not found: Tools/List", "3")},
      {R"({"jsonrpc":"1.0","id":4,"method":"notifications/initialized"})",
       error(-32600, "Invalid JSON-RPC version", "4")},
      {R"({"jsonrpc":"2.00","id":4,"method":"tools/list"})",
       error(-32600, "Invalid JSON-RPC version", "4")},
  };
  for (const auto& c : cases) {
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, 200u) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
}

TEST_F(McpEndpoint, NotificationsAndUnreadableBodies) {
  // The second body has an id and an unknown notification name; it is accepted like the first.
  for (const std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 R"({"jsonrpc":"2.0","id":1,"method":"notifications/x"})"}) {
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 202u);
    EXPECT_EQ(answer.body, "");
  }
  struct Case {
    std::string body;
    unsigned status;
    std::string prefix;
  };
  // Status 422 goes with valid JSON of the wrong shape, here a wrong type, an array, a missing
  // method or a repeated key. Status 400 goes with text that isn't one JSON document, such as a
  // cut-off object or trailing characters.
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":2,"method":"tools/list"})", 422, shape},
           {R"([{"jsonrpc":"2.0","method":"tools/list"}])", 422, shape},
           {R"({"jsonrpc":"2.0"})", 422, shape},
           {R"({"jsonrpc":"2.0","method":"a","method":"b"})", 422, shape},
           {R"({"jsonrpc":"2.0",)", 400, "Failed to parse the request body as JSON: "},
           {R"({"jsonrpc":"2.0","method":"tools/list"} x)", 400,
            "Failed to parse the request body as JSON: "},
       }) {
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Only the prefix is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body;
  }
  // Only the body is set, so the request has no content type and is refused with 415 although its
  // JSON is valid.
  web_server::Request plain;
  plain.body = R"({"jsonrpc":"2.0","method":"tools/list"})";
  const auto refused = runtime_.block_on(handle_post(state_, plain));
  EXPECT_EQ(refused.status, 415u);
  EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
}

// The request asks for version "1999-01-01" and must still be told the server's own version.
TEST_F(McpEndpoint, InitializeGivesAFreshSessionEachTimeAndEchoesNothing) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})";
  const auto first = post(body);
  const auto second = post(body);
  // Equal bodies prove that the session identifier appears in the header alone.
  EXPECT_EQ(first.body, second.body);
  const Json result = json::parse(first.body).value()["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  EXPECT_EQ(json::to_compact(result["capabilities"]), R"({"tools":{}})");
  EXPECT_EQ(result["serverInfo"]["name"], "quillbay");
  // Written as a literal, so this line has to change together with the program version.
  EXPECT_EQ(result["serverInfo"]["version"], "0.7.25");
  // An ASSERT, because the lines below dereference both headers.
  ASSERT_TRUE(first.header("mcp-session-id") && second.header("mcp-session-id"));
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(first.header("mcp-session-id")->size(), 36u);
  EXPECT_NE(*first.header("mcp-session-id"), *second.header("mcp-session-id"));
}

TEST_F(McpEndpoint, ToolsListOffersTheSevenTools) {
  const Json answer = post_json(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // A set ignores the order of the tools and would also hide a repeated name. A new tool needs an
  // entry here as well as a branch in call_tool.
  std::set<std::string> names;
  for (const auto& tool : answer["result"]["tools"]) names.insert(tool["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"qb_mcp_get_session_id", "qb_mcp_send_file",
                                          "qb_mcp_prepare_handover", "qb_mcp_register_workspace",
                                          "qb_mcp_initialize_subagents",
                                          "qb_mcp_wait_for_subagents", "qb_mcp_preview"}));
}

// Each row is a protocol error with code -32602, unlike a tool failure, which comes back as a
// result with isError.
TEST_F(McpEndpoint, DispatchRefusesBeforeAnyToolRuns) {
  struct Case {
    std::string params;
    std::string message;
  };
  // The first rows stop in call_tool: null params, absent arguments, then names that differ in
  // case, by a leading space or in type. From "arguments": null on, the tool is reached and
  // refuses. The preview row with file and port but no cwd shows that the source is checked before
  // cwd.
  for (const auto& c : std::vector<Case>{
           {"null", "Missing params"},
           {R"({"name":"nope"})", "Missing arguments"},
           {"[1]", "Missing arguments"},
           {R"({"name":"QB_MCP_SEND_FILE","arguments":{}})", "Unknown tool: QB_MCP_SEND_FILE"},
           {R"({"name":" qb_mcp_send_file","arguments":{}})", "Unknown tool:  qb_mcp_send_file"},
           {R"({"name":5,"arguments":{}})", "Unknown tool: "},
           {R"({"name":"qb_mcp_send_file","arguments":null})",
            "Missing required argument: thread_id"},
           {R"({"name":"qb_mcp_send_file","arguments":{"thread_id":"  ","file":"a"}})",
            "Missing required argument: thread_id"},
           {R"({"name":"qb_mcp_send_file","arguments":{"thread_id":"t"}})",
            "Missing required argument: file"},
           {R"({"name":"qb_mcp_prepare_handover","arguments":{}})",
            "Missing required argument: cwd"},
           {R"({"name":"qb_mcp_prepare_handover","arguments":{"cwd":""}})",
            "Missing required argument: agent_kind"},
           {R"({"name":"qb_mcp_register_workspace","arguments":{"cwd":3}})",
            "Missing required argument: cwd"},
           {R"({"name":"qb_mcp_get_session_id","arguments":{"channel_kind":"web","_meta":1}})",
            "Missing required arguments: provide session_id, channel_kind/chat_id, or agent_kind"},
           {R"({"name":"qb_mcp_preview","arguments":{"port":0,"cwd":"/"}})",
            "Invalid Preview port: expected an integer from 1 to 65535."},
           {R"({"name":"qb_mcp_preview","arguments":{"port":1.5,"cwd":"/"}})",
            "Invalid Preview port: expected an integer from 1 to 65535."},
           {R"({"name":"qb_mcp_preview","arguments":{"file":"","cwd":"/"}})",
            "Invalid Preview file: expected a non-empty path."},
           {R"({"name":"qb_mcp_preview","arguments":{"file":"a","port":80}})",
            "Pass exactly one Preview source: port or file."},
           {R"({"name":"qb_mcp_preview","arguments":{"port":80}})",
            "Missing required argument: cwd"},
       }) {
    // The whole response is compared, so the id and the absence of further members are checked
    // too.
    EXPECT_EQ(tool_call(c.params), error(-32602, c.message)) << c.params;
  }
}

TEST_F(McpEndpoint, InProcessCallsUnwrapTheResponse) {
  const McpLocalServer server(state_);
  auto initialized = runtime_.block_on(server.call("initialize", std::nullopt));
  // An ASSERT, since dereferencing an expected without a value is undefined.
  ASSERT_TRUE(initialized);
  EXPECT_EQ(*initialized, initialize_result());
  // Over the in-process entry a notification is an ordinary (unknown) method.
  auto note = runtime_.block_on(server.call("notifications/initialized", std::nullopt));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().code, -32601);
  EXPECT_EQ(note.error().text, "Method not found: notifications/initialized");
  // A tool failure is a result, not an error.
  auto failed = runtime_.block_on(server.call(
      "tools/call",
      json::parse(R"({"name":"qb_mcp_register_workspace","arguments":{"cwd":""}})").value()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::to_compact(*failed),
            R"({"content":[{"type":"text","text":"Directory does not exist: "}],"isError":true})");

  struct Case {
    std::string response;
    std::int32_t code;
    std::string message;
  };
  // Codes: 4294967296 is 2^32 and would become 0 if cut to 32 bits, and 1.5 is no integer, so both
  // fall back to -32603. Messages: an empty string is kept because it is a string, while 7 and a
  // missing message give the fixed text.
  for (const auto& c : std::vector<Case>{
           {R"({"error":{"code":4294967296,"message":"m"}})", -32603, "m"},
           {R"({"error":{"code":1.5,"message":""}})", -32603, ""},
           {R"({"error":{"code":-32602,"message":7}})", -32602, "MCP call failed"},
           {R"({"error":{}})", -32603, "MCP call failed"},
       }) {
    auto unwrapped = McpLocalServer::unwrap(json::parse(c.response).value());
    ASSERT_FALSE(unwrapped) << c.response;
    EXPECT_EQ(unwrapped.error().code, c.code) << c.response;
    EXPECT_EQ(unwrapped.error().text, c.message) << c.response;
  }
  // With neither "result" nor "error" the outcome is a null value, not an error.
  EXPECT_EQ(McpLocalServer::unwrap(json::parse(R"({"id":1})").value()).value(), Json());
}

TEST_F(McpEndpoint, KeepAliveStreamWritesOnlyComments) {
  // Five milliseconds instead of the 15 seconds of handle_get keep the two waits below short.
  auto answer = keep_alive_stream(std::chrono::milliseconds(5));
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
  // An ASSERT, because the loop dereferences the stream.
  ASSERT_TRUE(answer.stream);
  // The second round shows that the stream goes on after its first chunk.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runtime_.block_on(answer.stream->next()),
              std::optional<std::string>(": keepalive\n\n"));
  }
}

}  // namespace
}  // namespace qb::server::mcp
