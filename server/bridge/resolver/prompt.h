#pragma once

// The pure side of one vision call: the upstream body that asks the resolver model to analyse
// one image (in the target's API kind, with the provider additions), and the reading of the
// model's answer into an ImageAnalysis. No I/O.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "server/bridge/resolver/image.h"
#include "server/bridge/resolver/records.h"

namespace qb::server::bridge::resolver {

// The system prompt of every analysis.
extern const std::string_view kResolverSystemPrompt;

// The user text: the fixed request, or the request for a downstream task naming `instruction`.
std::string resolver_user_text(std::optional<std::string_view> instruction);

// The request body of one analysis of `image`; the encoder's text when it cannot be encoded.
std::expected<json::Json, std::string> build_request_body(
    api_bridge::neutral::ApiType kind, std::string_view provider_id, std::string_view model,
    const DecodedImage& image, std::optional<std::string_view> instruction);

// The analysis in a successful answer of the resolver model: its text blocks joined by line
// feeds must be exactly one analysis object; entries are trimmed and blank ones dropped. None
// for any answer that falls short, an empty description included.
std::optional<ImageAnalysis> extract_analysis(api_bridge::neutral::ApiType kind,
                                              const json::Json& answer);

}  // namespace qb::server::bridge::resolver
