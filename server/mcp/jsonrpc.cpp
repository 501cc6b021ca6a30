/*
 * Builds the JSON-RPC answers as Json values. Tool results, failed ones included, are wrapped by
 * success_response, and error_response is left for protocol errors. Members are inserted in the
 * order in which they are to be written.
 */
#include "server/mcp/jsonrpc.h"

#include <utility>

namespace qb::server::mcp {

namespace jsonrpc {

Json success_response(Json id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

Json error_response(Json id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["error"] = std::move(error);
  return out;
}

}  // namespace jsonrpc

namespace {

// Returns a list because "content" is an array, here with exactly one item.
Json text_content(std::string_view text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(text);
  return Json::array({std::move(item)});
}

}  // namespace

Json tool_result_ok(Json id, std::string_view text) {
  Json result = Json::object();
  result["content"] = text_content(text);
  return jsonrpc::success_response(std::move(id), std::move(result));
}

Json tool_result_error(Json id, std::string_view text) {
  Json result = Json::object();
  result["content"] = text_content(text);
  result["isError"] = true;
  return jsonrpc::success_response(std::move(id), std::move(result));
}

std::string append_warnings(std::string text, const std::optional<std::string>& first,
                            const std::optional<std::string>& second) {
  bool any = false;
  // Iterates over pointers, which avoids copying the optional strings.
  for (const auto* warning : {&first, &second}) {
    if (!*warning) continue;
    // The first warning present gets a blank line, a later one a single newline: "t" with "a" and
    // "b" gives "t\n\nWarning: a\nWarning: b".
    text += any ? "\nWarning: " : "\n\nWarning: ";
    text += **warning;
    any = true;
  }
  return text;
}

}  // namespace qb::server::mcp
