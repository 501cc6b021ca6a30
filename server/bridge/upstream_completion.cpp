/*
 * Reads a whole upstream answer and turns it into stream events, so that callers handle it in the
 * same form as a streamed one. The body passes through JSON parsing, Code Assist unwrapping,
 * provider fixes and decoding, in that order. The first step that fails ends the coroutine with a
 * 502 answer.
 */
#include "server/bridge/upstream_completion.h"

#include <string>
#include <utility>

#include "core/json/parse.h"
#include "qb-ai-api-bridge/completion/completion.h"
#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"
#include "server/bridge/responses.h"

namespace qb::server::bridge::upstream {

using api_bridge::neutral::ApiType;
using api_bridge::neutral::BridgeStreamEvent;
using web_server::BridgeRecorder;

boost::asio::awaitable<std::expected<std::vector<BridgeStreamEvent>, web_server::Response>>
read_upstream_completion(http::ResponseStream response,
                         api_bridge::providers::ProviderCompat compat,
                         const std::optional<web_server::BridgeRecordContext>& recording,
                         ApiType upstream_kind, bool code_assist) {
  // Captures by reference, which holds across the co_await because the lambda and what it refers
  // to live in the coroutine frame.
  auto refuse = [&](std::string_view message) {
    return std::unexpected(error_response_recorded(recording, 502, message));
  };
  auto body = co_await response.read_all();
  if (!body) {
    const std::string message = "failed to read upstream response: " + body.error().chained();
    if (recording) BridgeRecorder::record_error(*recording, message);
    co_return refuse(message);
  }
  // Recorded before parsing, so the raw bytes are kept even when the JSON turns out invalid.
  if (recording) {
    BridgeRecorder::record_server_response(*recording,
                                           static_cast<std::uint16_t>(response.status()),
                                           web_server::BridgeRecordPayload::from_bytes(*body));
  }
  auto document = json::parse(*body);
  *body = std::string();  // the document holds all that is needed from here on
  if (!document) co_return refuse("upstream returned invalid JSON: " + document.error().message());
  auto unwrapped = api_bridge::gemini_generate_content::google_code_assist::unwrap_response(
      std::move(*document), code_assist);
  if (!unwrapped) co_return refuse(unwrapped.error());
  // Must come before decoding, as it corrects the document the decoder reads; fix_stream_events
  // below works on the decoded events instead.
  if (upstream_kind == ApiType::OpenAiChat) compat.fix_upstream_response(*unwrapped);
  auto events =
      api_bridge::completion::decode_upstream_response(upstream_kind, std::move(*unwrapped));
  if (!events) co_return refuse(events.error().message());
  compat.fix_stream_events(*events);
  co_return std::move(*events);
}

}  // namespace qb::server::bridge::upstream
