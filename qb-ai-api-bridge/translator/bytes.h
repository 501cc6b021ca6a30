#pragma once

// The translator's entry points for bodies as they arrive on the wire: the size and nesting
// limits are checked before anything is decoded, so no body can make the library build an
// unbounded document.

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"

namespace qb::api_bridge::translator {

// The largest request body or whole upstream answer read (a parameter of each call).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024 * 1024;

// A client's request body in the client's kind. Fails with InvalidRequest when the body is
// larger than `max_bytes` ("request body exceeds N bytes"), is not one JSON document, or nests
// deeper than the JSON reader's limit; otherwise as decode_request.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request_bytes(
    neutral::ApiType client, std::string_view body, std::size_t max_bytes = kMaxBodyBytes);

// A whole upstream answer in the upstream's kind, as decode_response; the same limits, failing
// with InvalidResponse ("response body exceeds N bytes" or the reader's message).
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response_bytes(
    neutral::ApiType upstream, std::string_view body, std::size_t max_bytes = kMaxBodyBytes);

}  // namespace qb::api_bridge::translator
