#pragma once

// Anthropic content blocks, content values and whole responses in the neutral model.

#include <expected>
#include <optional>
#include <vector>

#include "qb-ai-api-bridge/anthropic_messages/bodies.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::anthropic_messages {

// One block by its exact "type"; what fits no neutral kind becomes an unknown block holding the
// block as written back.
neutral::ContentBlock content_block_to_neutral(const AnthropicContentBlock& block);
std::vector<neutral::ContentBlock> content_to_blocks(const AnthropicContent& content);
// The same, taking texts, call inputs and unknown values over rather than copying them.
std::vector<neutral::ContentBlock> content_to_blocks(AnthropicContent&& content);
std::vector<neutral::ContentBlock> system_to_blocks(const std::optional<AnthropicSystem>& system);
// The blocks of a content (or system) value read straight from it into `out`, as
// content_to_blocks gives them for the value read as AnthropicContent: text, tool use, tool
// result and thinking blocks without their record, other blocks through it (which `ctx` notes
// when the direct read is unsure of one). False when a block does not read as a block: the
// content then holds the whole value, which the caller leaves to the record reader.
bool plain_content_to_blocks(wire::plain::Ctx& ctx, const json::Json& value,
                             std::vector<neutral::ContentBlock>& out);

// The media type, URL and data of an image block's "source" ("image_url" when "url" is missing).
neutral::ImageBlock read_image_source(const std::optional<json::Json>& source);
// The same of a document block's "source" ("file_url" when "url" is missing), with its
// "file_id" as an extension.
neutral::FileBlock read_document_source(const std::optional<json::Json>& source);
// The "content" of a tool-result block as blocks (tool results nest).
std::vector<neutral::ContentBlock> tool_result_content_to_blocks(
    const std::optional<json::Json>& content);

// Token counts of an Anthropic usage: the input count includes both cache counts, the total is
// the sum of input and output when both are known.
std::optional<neutral::Usage> usage_to_neutral(const std::optional<AnthropicUsage>& usage);
// The neutral finish reason of an Anthropic "stop_reason".
neutral::FinishReason finish_reason_from_stop_reason(std::string_view stop_reason);

// One neutral block written as an Anthropic block; never fails. Tool results nest, an unknown
// block that holds an Anthropic block gives that block back.
json::Json content_block_json(const neutral::ContentBlock& block);
// The same, the block's texts and values taken over.
json::Json content_block_json(neutral::ContentBlock&& block);
// The "source" of an image: a URL source, else base64 with the media type, the data and every
// extension entry.
json::Json image_source(const std::optional<std::string>& media_type,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& data,
                        const neutral::Extensions& extensions);
// The "source" of a document: a file id (a string "file_id" extension), else a URL, else base64
// with the data URL taken apart.
json::Json document_source(const std::optional<std::string>& media_type,
                           const std::optional<std::string>& url,
                           const std::optional<std::string>& data,
                           const neutral::Extensions& extensions);

namespace response {

// An upstream non-stream response as the neutral event list; an unreadable body is an
// invalid-response error with the reader's message.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response(
    json::Json body);

}  // namespace response

}  // namespace qb::api_bridge::anthropic_messages
