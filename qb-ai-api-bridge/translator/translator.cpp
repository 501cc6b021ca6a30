/*
 * Routes each translation step to the functions of one API kind. A request goes from the client's
 * JSON to a BridgeRequest and on to the upstream's JSON; an answer goes from upstream JSON to
 * neutral events and on to client frames. Nothing is kept here between calls: what a stream has to
 * remember lives in the StreamState its caller passes in. For a stream, decode_stream_event runs
 * for each event, then end_upstream_stream once, and the events of both go to
 * encode_stream_events.
 */
#include "qb-ai-api-bridge/translator/translator.h"

#include <utility>

#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/anthropic_messages/request.h"
#include "qb-ai-api-bridge/anthropic_messages/stream.h"
#include "qb-ai-api-bridge/anthropic_messages/stream_decode.h"
#include "qb-ai-api-bridge/gemini_generate_content/request.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/gemini_generate_content/stream.h"
#include "qb-ai-api-bridge/openai_chat/request.h"
#include "qb-ai-api-bridge/openai_chat/response.h"
#include "qb-ai-api-bridge/openai_chat/stream.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/openai_responses/request_encode.h"
#include "qb-ai-api-bridge/openai_responses/response.h"
#include "qb-ai-api-bridge/openai_responses/stream.h"
#include "qb-ai-api-bridge/openai_responses/stream_decode.h"

namespace qb::api_bridge::translator {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeRequest;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::StreamState;

// Each switch lists the other kinds; openai-responses is the default branch.

std::expected<BridgeRequest, BridgeError> decode_request(ApiType client, Json body) {
  // A kind added to ApiType needs its own case in each switch of this file; without one it is
  // silently handled as openai-responses.
  switch (client) {
    case ApiType::OpenAiChat:
      return openai_chat::request::decode_request(std::move(body));
    case ApiType::Anthropic:
      return anthropic_messages::request::decode_request(std::move(body));
    case ApiType::Gemini:
      return gemini_generate_content::request::decode_request(std::move(body));
    default:
      return openai_responses::request::decode_request(std::move(body));
  }
}

namespace {

// The upstream kind's encoder, given the request as the caller passes it (kept or given up).
template <class Request>
std::expected<Json, BridgeError> encode_in_kind(ApiType upstream, Request&& request) {
  // Request deduces to a const reference for a kept request and to a plain BridgeRequest for one
  // given up, and std::forward passes that difference on to the encoder. Just one branch runs, so
  // the request is given away at most once.
  switch (upstream) {
    case ApiType::OpenAiChat:
      return openai_chat::request::encode_request(std::forward<Request>(request));
    case ApiType::Anthropic:
      return anthropic_messages::request::encode_request(std::forward<Request>(request));
    case ApiType::Gemini:
      return gemini_generate_content::request::encode_request(std::forward<Request>(request));
    default:
      return openai_responses::request::encode_request(std::forward<Request>(request));
  }
}

}  // namespace

std::expected<Json, BridgeError> encode_request(ApiType upstream, const BridgeRequest& request) {
  return encode_in_kind(upstream, request);
}

std::expected<Json, BridgeError> encode_request(ApiType upstream, BridgeRequest&& request) {
  // The named parameter is an lvalue, so without std::move the encoder would not be offered the
  // request's contents to take over.
  return encode_in_kind(upstream, std::move(request));
}

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(ApiType upstream,
                                                                           Json body) {
  switch (upstream) {
    case ApiType::OpenAiChat:
      return openai_chat::response::decode_response(std::move(body));
    case ApiType::Anthropic:
      return anthropic_messages::response::decode_response(std::move(body));
    case ApiType::Gemini:
      return gemini_generate_content::response::decode_response(body);
    default:
      return openai_responses::response::decode_response(std::move(body));
  }
}

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_stream_event(ApiType upstream,
                                                                               Json event,
                                                                               StreamState& state) {
  // Pass the same state for every event of a stream, in order of arrival, since it is the one link
  // between these calls.
  switch (upstream) {
    case ApiType::OpenAiChat:
      return openai_chat::stream::decode_stream_event(std::move(event), state);
    case ApiType::Anthropic:
      return anthropic_messages::stream::decode_stream_event(event, state);
    case ApiType::Gemini:
      return gemini_generate_content::stream::decode_stream_event(event, state);
    default:
      return openai_responses::stream::decode_stream_event(event, state);
  }
}

std::vector<BridgeStreamEvent> end_upstream_stream(ApiType upstream, StreamState& state) {
  // Needs the state that decode_stream_event was given, after the last event; called earlier, it
  // could end the stream too soon. For the other kinds the state stays untouched and the list is
  // empty.
  if (upstream == ApiType::OpenAiChat) return openai_chat::stream::end_of_stream(state);
  return {};
}

std::expected<std::vector<BridgeSseEvent>, BridgeError> encode_stream_events(
    ApiType client, const std::vector<BridgeStreamEvent>& events, StreamState& state) {
  // The whole batch goes to one encoder call, so the result is either the batch's frames or an
  // error, never frames along with an error. The chat encoder takes the state first, the others
  // last.
  switch (client) {
    case ApiType::OpenAiChat:
      return openai_chat::stream::encode_events(state, events);
    case ApiType::Anthropic:
      return anthropic_messages::stream::encode_events(events, state);
    case ApiType::Gemini:
      return gemini_generate_content::stream::encode_events(events, state);
    default:
      return openai_responses::stream::encode_events(events, state);
  }
}

}  // namespace qb::api_bridge::translator
