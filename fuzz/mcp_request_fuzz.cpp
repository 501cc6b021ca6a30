// The MCP endpoint on arbitrary request bodies: the input is the body of one POST /qb/mcp with a
// JSON content type, answered by the endpoint over a server state without channel services (the
// tools that need them answer with their errors). Every answer is 200 with one JSON-RPC response
// of version "2.0", 202 with no body for a notification, or a plain-text refusal of the body; the
// subagent tools' argument readers also run on the request's arguments directly.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "server/mcp/endpoint.h"
#include "server/mcp/subagents.h"

namespace {

using namespace qb;
namespace asio = boost::asio;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_dir();
  server::web_server::Request request;
  request.method = server::web_server::Method::Post;
  request.path = "/mcp";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::string(fuzz::as_text(data, size));

  if (auto value = json::parse(request.body)) {
    const json::Json* arguments = value->is_object() && value->contains("params") &&
                                          (*value)["params"].is_object() &&
                                          (*value)["params"].contains("arguments")
                                      ? &(*value)["params"]["arguments"]
                                      : &*value;
    (void)server::mcp::subagents::read_initialize_args(*arguments);
    (void)server::mcp::subagents::read_wait_args(*arguments);
  }

  // One context for every input: owners that a tool starts once per program live on it.
  static asio::io_context io;
  io.restart();
  server::web_server::WebServerState state;
  auto answer = asio::co_spawn(io, server::mcp::handle_post(state, request), asio::use_future);
  io.run();
  const auto response = answer.get();
  if (response.status == 200) {
    auto body = json::parse(response.body);
    fuzz::check(body.has_value() && body->is_object() && (*body)["jsonrpc"] == "2.0",
                "a 200 answer is one JSON-RPC response");
  } else if (response.status == 202) {
    fuzz::check(response.body.empty(), "a notification gets no body");
  } else {
    fuzz::check(response.status == 400 || response.status == 413 || response.status == 415 ||
                    response.status == 422,
                "a refused body is a client error");
  }
  return 0;
}
