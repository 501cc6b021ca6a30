#pragma once

// MiniMax's chat request rewrite: one leading system message, sampling values in the ranges the
// endpoint takes, and a bounded completion length.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::minimax {

// System messages gathered into one first message (texts joined with a blank line);
// "temperature" and "top_p" kept only in (0, 1] (else 1.0 and 0.95, written as floating-point
// numbers); "max_completion_tokens" kept only from 1 to 2047 (else 2048). Absent members stay
// absent.
void rewrite_chat_request(json::Json& upstream_request);

}  // namespace qb::api_bridge::providers::minimax
