#pragma once

// The last rewrite of an encoded upstream body before it is sent, by target kind: chat
// completions content parts in the Responses style or with loose image forms become the chat
// forms ({"type":"text"} and {"type":"image_url","image_url":{"url","detail"}}), an Anthropic
// body gets its default output limit, and a Gemini body loses the bridge's private routing keys.
// Nothing here fails: a body or part of another shape is left as it is.

#include <optional>
#include <string_view>

#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::server::bridge {

// The output limit an Anthropic body gets when it names none.
inline constexpr std::uint64_t kAnthropicDefaultMaxTokens = 4096;

void finalize_upstream_body(json::Json& body, api_bridge::neutral::ApiType target);

// The chat image object of an image value: an object whose "url" is a string (copied, with
// `detail` added when it has none), a nested "image_url" unwrapped, a source object, or a URL
// string.
std::optional<json::Json> normalize_image_url(const json::Json& value,
                                              std::optional<json::Json> detail);

// The chat image object of a source object: its "image_url", its string "url", or its string
// "data" (a data URL as it is, else base64 with "media_type", "mime_type" or "mime", else
// "image/png"); the source's own "detail" wins over `detail`.
std::optional<json::Json> image_url_from_source(const json::Json& source,
                                                std::optional<json::Json> detail);

// {"url": url} with "detail" after it when given.
json::Json image_url_object(std::string_view url, std::optional<json::Json> detail);

}  // namespace qb::server::bridge
