/*
 * Turns a complete response body into the event list that a stream of the same answer would give.
 * The body is read into a typed record first, and the events then follow in a fixed order: start,
 * error, output items, finish, done.
 */
#include "qb-ai-api-bridge/openai_responses/response.h"

#include <utility>

#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_responses/bodies.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"

namespace qb::api_bridge::openai_responses::response {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::ResponseStart;
using neutral::StreamState;

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(Json body) {
  auto read = ResponsesResponse::deserialize(body);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  ResponsesResponse& response = *read;
  std::vector<BridgeStreamEvent> events;
  // Four events per item is an estimate, not a limit; a message with two texts gives eight.
  events.reserve(response.output.size() * 4 + 3);
  events.emplace_back(ResponseStart{response.id, response.model, {}});
  if (response.error && !response.error->is_null()) {
    // The message is read out before the error value is moved into the event.
    std::string message = error_message(*response.error, "OpenAI response error");
    events.emplace_back(Error{std::move(message), std::move(response.error)});
  }
  // The blocks of all items share one counter, as a stream of the same answer numbers them.
  StreamState indexes;
  for (std::uint64_t position = 0; position < response.output.size(); ++position) {
    decode_output_item(events, response.id, position, response.output[position], indexes);
  }
  // No other status adds a Finish here; those of the items come from decode_output_item.
  if (response.status == "incomplete") {
    events.emplace_back(Finish{incomplete_finish_reason(response), std::nullopt, {}});
  }
  events.emplace_back(Done{neutral_usage(response.usage), {}});
  return events;
}

}  // namespace qb::api_bridge::openai_responses::response
