#pragma once

// The chat request rewrite for DashScope-family upstreams (Qwen): text file attachments become
// text parts, the reasoning effort becomes the boolean "enable_thinking" of thinking models, and
// a "required" tool choice becomes a named function or "auto".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::dashscope {

// Whether a file of this media type (parameters after ';' ignored) or, failing that, this file
// name's extension holds text.
bool is_text_file(std::optional<std::string_view> media_type,
                  std::optional<std::string_view> filename);

// From position `from` of a "tools" array: the next object of "type" "function" whose
// "function"."name" is a non-blank string, as its trimmed name and the position after it.
std::optional<std::pair<std::string, std::size_t>> first_function_tool_name(const json::Json& tools,
                                                                            std::size_t from);

// `thinking_enabled` is the profile's default; `client_request` is the body as the client sent
// it; `upstream_request` is changed in place.
void rewrite_chat_request(bool thinking_enabled, const json::Json& client_request,
                          json::Json& upstream_request);

}  // namespace qb::api_bridge::providers::dashscope
