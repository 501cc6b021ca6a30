#pragma once

// Anthropic content blocks, content values and whole responses in the neutral model.

#include <expected>
#include <optional>
#include <vector>

#include "qb-ai-api-bridge/anthropic_messages.h"
#include "qb-ai-api-bridge/neutral.h"

namespace qb::api_bridge::anthropic_messages {

// One block by its exact "type"; what fits no neutral kind becomes an unknown block holding the
// block as written back.
ContentBlock content_block_to_neutral(const AnthropicContentBlock& block);
std::vector<ContentBlock> content_to_blocks(const AnthropicContent& content);
std::vector<ContentBlock> system_to_blocks(const std::optional<AnthropicSystem>& system);

// The media type, URL and data of an image block's "source" ("image_url" when "url" is missing).
ImageBlock read_image_source(const std::optional<Json>& source);
// The same of a document block's "source" ("file_url" when "url" is missing), with its
// "file_id" as an extension.
FileBlock read_document_source(const std::optional<Json>& source);
// The "content" of a tool-result block as blocks (tool results nest).
std::vector<ContentBlock> tool_result_content_to_blocks(const std::optional<Json>& content);

namespace response {

// An upstream non-stream response as the neutral event list; an unreadable body is an
// invalid-response error with the reader's message.
std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(Json body);

}  // namespace response

}  // namespace qb::api_bridge::anthropic_messages
