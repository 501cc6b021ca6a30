#pragma once

// The JSON-RPC 2.0 answers of the MCP server. Every answer is one whole response object whose
// members stand in the order written here; a tool's failure is an ordinary result with
// "isError": true, and only protocol failures use the "error" form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::server::mcp {

using json::Json;

// The codes the server answers with.
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

namespace jsonrpc {

// {"jsonrpc":"2.0","id":<id>,"result":<result>}
Json success_response(Json id, Json result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
Json error_response(Json id, std::int64_t code, std::string_view message);

}  // namespace jsonrpc

// A result with one text content: {"content":[{"type":"text","text":<text>}]}.
Json tool_result_ok(Json id, std::string_view text);
// The same with "isError": true after the content.
Json tool_result_error(Json id, std::string_view text);

// `text` unchanged without warnings; otherwise text + "\n\nWarning: " + the warnings present,
// joined by "\nWarning: ".
std::string append_warnings(std::string text, const std::optional<std::string>& first,
                            const std::optional<std::string>& second);

}  // namespace qb::server::mcp
