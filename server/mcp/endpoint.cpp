/*
 * Answers JSON-RPC requests with one method table, reached in two ways. Over HTTP, handle_post
 * decodes the body, settles version errors and notifications itself, and passes the rest to
 * dispatch; in process, McpLocalServer::call goes straight to dispatch and unwrap splits the
 * answer into a result or an error. dispatch hands tools/call to call_tool, which awaits the
 * chosen tool. A GET touches none of this and only receives a stream of periodic comments. The
 * coroutines pass state, method and arguments by reference, so each caller must keep them alive
 * until the awaited call ends.
 */
#include "server/mcp/endpoint.h"

#include <limits>
#include <tuple>
#include <utility>

#include "core/json/record.h"
#include "core/resources/mcp_tools.h"
#include "core/rt/time.h"
#include "core/util/uuid.h"
#include "core/util/version.h"
#include "server/api/answers.h"
#include "server/api/bodies.h"
#include "server/mcp/jsonrpc.h"
#include "server/mcp/preview.h"
#include "server/mcp/subagents.h"
#include "server/mcp/tools.h"

namespace {

// The body of one POST. id stays raw JSON, so a string, a number or even an object is echoed back
// as it came.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<qb::json::Json> id;
  std::string method;
  std::optional<qb::json::Json> params;
};

}  // namespace

// jsonrpc and method are required, so a body without one of them fails to decode and never reaches
// the version check.
template <>
struct qb::json::Describe<JsonRpcRequest> {
  using R = JsonRpcRequest;
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr auto fields = std::tuple{
      field("jsonrpc", &R::jsonrpc),
      optional_field("id", &R::id),
      field("method", &R::method),
      optional_field("params", &R::params),
  };
};

namespace qb::server::mcp {

namespace asio = boost::asio;
using web_server::Request;
using web_server::Response;

namespace {

constexpr std::string_view kNotificationPrefix = "notifications/";

// A body that has no end of its own: next() returns a chunk on every call and no empty optional.
class KeepAliveStream final : public web_server::BodyStream {
 public:
  explicit KeepAliveStream(std::chrono::milliseconds interval) : interval_(interval) {}
  asio::awaitable<std::optional<std::string>> next() override {
    auto waiting = rt::sleep_for(interval_);
    // The wait comes before the chunk, so the first bytes of the body follow one full interval
    // after the stream is first read.
    co_await std::move(waiting);
    // In an event stream a line that starts with a colon is a comment, which clients ignore; the
    // blank line closes the block.
    co_return std::string(": keepalive\n\n");
  }
  bool keep_alive_only() const override { return true; }

 private:
  std::chrono::milliseconds interval_;
};

// Gives an empty string when no UUID could be made.
std::string new_session_id() {
  auto id = util::uuid_v4_hyphenated();
  return id ? *id : std::string();
}

}  // namespace

// Takes no input, so the protocol version a client asks for has no influence on the answer.
Json initialize_result() {
  Json server_info = Json::object();
  server_info["name"] = "quillbay";
  server_info["version"] = std::string(util::program_version());
  Json capabilities = Json::object();
  // An explicit object is needed here: a default Json would be written as null instead of {}.
  capabilities["tools"] = Json::object();
  Json result = Json::object();
  result["protocolVersion"] = std::string(kProtocolVersion);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  return result;
}

// Checks run in the order params, arguments, name. A call with an unknown name and no arguments
// therefore reads "Missing arguments", not "Unknown tool".
asio::awaitable<Json> call_tool(Json id, std::optional<Json> params, const WebServerState& state) {
  if (!params || params->is_null()) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams, "Missing params");
  }
  std::string name;
  std::optional<Json> meta;
  const Json* arguments = nullptr;
  if (params->is_object()) {
    // A name that is no string leaves `name` empty, which matches no tool and ends as "Unknown
    // tool: " with nothing after it.
    if (auto it = params->find("name"); it != params->end() && it->is_string())
      name = it->get<std::string>();
    // Only presence counts: "arguments": null sets the pointer too, and the tool itself then
    // reports the argument it misses.
    if (auto it = params->find("arguments"); it != params->end()) arguments = &*it;
    if (auto it = params->find("_meta"); it != params->end()) meta = *it;
  }
  if (!arguments)
    co_return jsonrpc::error_response(std::move(id), kInvalidParams, "Missing arguments");
  // This copy lives in the coroutine frame until the tool has finished, so tools may hold a
  // reference to it across their own suspensions.
  const Json args = *arguments;
  // Holds the chosen tool's coroutine so that one co_await serves every branch. id is moved only
  // in the branch taken; when none matches it is still intact for the error at the end.
  std::optional<asio::awaitable<Json>> running;
  if (name == "qb_mcp_preview") {
    running.emplace(preview::preview(std::move(id), args, meta, state));
  } else if (name == "qb_mcp_send_file") {
    running.emplace(tools::send_file(std::move(id), args, state));
  } else if (name == "qb_mcp_get_session_id") {
    running.emplace(tools::get_session_id(std::move(id), args, meta, state));
  } else if (name == "qb_mcp_prepare_handover") {
    running.emplace(tools::prepare_handover(std::move(id), args));
  } else if (name == "qb_mcp_register_workspace") {
    running.emplace(tools::register_workspace(std::move(id), args));
  } else if (name == "qb_mcp_initialize_subagents") {
    running.emplace(subagents::initialize_subagents(std::move(id), args, state));
  } else if (name == "qb_mcp_wait_for_subagents") {
    running.emplace(subagents::wait_for_subagents(std::move(id), args, state));
  }
  if (running) co_return co_await std::move(*running);
  co_return jsonrpc::error_response(std::move(id), kInvalidParams, "Unknown tool: " + name);
}

// Method names are compared exactly, so "Tools/List" is not found. `method` is a reference and
// must outlive the await; with a null `session_id`, "initialize" makes no identifier.
asio::awaitable<Json> dispatch(Json id, const std::string& method, std::optional<Json> params,
                               const WebServerState& state,
                               std::optional<std::string>* session_id) {
  if (method == "initialize") {
    if (session_id) *session_id = new_session_id();
    co_return jsonrpc::success_response(std::move(id), initialize_result());
  }
  if (method == "tools/list")
    co_return jsonrpc::success_response(std::move(id), resources::mcp_tool_list());
  if (method == "tools/call") co_return co_await call_tool(std::move(id), std::move(params), state);
  if (method == "prompts/list") {
    // The inner pair starts with a string, so the braces build an object with one member,
    // {"prompts":[]}, and not an array.
    co_return jsonrpc::success_response(std::move(id), Json{{"prompts", Json::array()}});
  }
  if (method == "resources/list") {
    co_return jsonrpc::success_response(std::move(id), Json{{"resources", Json::array()}});
  }
  if (method == "resources/templates/list") {
    co_return jsonrpc::success_response(std::move(id), Json{{"resourceTemplates", Json::array()}});
  }
  co_return jsonrpc::error_response(std::move(id), kMethodNotFound, "Method not found: " + method);
}

// Protocol errors travel with status 200 and an "error" object; other statuses come from a body
// that can't be decoded or from a notification.
asio::awaitable<Response> handle_post(const WebServerState& state, Request& request) {
  auto decoded = api::decode_json_body<JsonRpcRequest>(request);
  if (!decoded) co_return api::failure_answer(decoded.error());
  // A request without an id is answered with "id": null.
  Json id = decoded->id.value_or(Json());
  // Tested before the notification prefix, so a notification with version "1.0" gets error -32600
  // and not 202.
  if (decoded->jsonrpc != "2.0") {
    co_return web_server::json_response(
        200, json::to_compact(jsonrpc::error_response(std::move(id), kInvalidRequest,
                                                      "Invalid JSON-RPC version")));
  }
  // The prefix alone decides: a notification that carries an id also gets an empty 202, and
  // dispatch isn't called.
  if (decoded->method.starts_with(kNotificationPrefix)) co_return web_server::empty_response(202);
  std::optional<std::string> session_id;
  // id and params are moved out, but method is passed by reference, so `decoded` must stay in this
  // frame until the answer is there.
  auto answering =
      dispatch(std::move(id), decoded->method, std::move(decoded->params), state, &session_id);
  Json answer = co_await std::move(answering);
  Response response = web_server::json_response(200, json::to_compact(answer));
  // Filled only by "initialize"; other methods send no session header.
  if (session_id) response.set_header("mcp-session-id", std::move(*session_id));
  co_return response;
}

Response keep_alive_stream(std::chrono::milliseconds interval) {
  Response response;
  response.status = 200;
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.stream = std::make_shared<KeepAliveStream>(interval);
  return response;
}

asio::awaitable<Response> handle_get(const WebServerState&, Request&) {
  co_return keep_alive_stream(kKeepAliveInterval);
}

asio::awaitable<std::expected<Json, McpCallError>> McpLocalServer::call(
    std::string method, std::optional<Json> params) const {
  // The id is null because the caller sees only the unwrapped result or error, never the envelope.
  auto answering = dispatch(Json(), method, std::move(params), state_);
  Json response = co_await std::move(answering);
  co_return unwrap(response);
}

// "error" is looked for first and wins if "result" is present as well.
std::expected<Json, McpCallError> McpLocalServer::unwrap(const Json& response) {
  if (auto it = response.find("error"); response.is_object() && it != response.end()) {
    McpCallError error;
    // The contains test must come first, since operator[] on a const object requires the key to
    // exist.
    const Json* code = it->is_object() && it->contains("code") ? &(*it)["code"] : nullptr;
    if (code && code->is_number_integer() && !code->is_number_float()) {
      // The sign decides which 64-bit type is read, so the range test itself can't wrap.
      // 4294967296 exceeds the 32-bit maximum and leaves error.code at its default instead of
      // being cut to 0.
      if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          error.code = static_cast<std::int32_t>(value);
        }
      } else {
        const auto value = code->get<std::int64_t>();
        if (value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max()) {
          error.code = static_cast<std::int32_t>(value);
        }
      }
    }
    const Json* message = it->is_object() && it->contains("message") ? &(*it)["message"] : nullptr;
    error.text = message && message->is_string() ? message->get<std::string>() : "MCP call failed";
    return std::unexpected(std::move(error));
  }
  if (auto it = response.find("result"); response.is_object() && it != response.end()) return *it;
  // A response with neither member counts as success with a null value.
  return Json();
}

void place_local_server(std::shared_ptr<const McpLocalServer> server) {
  agents::runtime::place_session_mcp_endpoint(std::move(server));
}

// Null when nothing has been placed or when the placed endpoint is of another type, so callers
// must test the pointer.
std::shared_ptr<const McpLocalServer> local_server() {
  return std::dynamic_pointer_cast<const McpLocalServer>(
      agents::runtime::placed_session_mcp_endpoint());
}

}  // namespace qb::server::mcp
