// The wire records and readers of the translation library over request and response bodies from
// outside. The first byte picks the reader, the rest is the body text, parsed with the program's
// bounded parser. Every reader gives a record or a message, never throws; a record that is also
// written reads back to the same record; the body rewrites of the provider rules leave JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/anthropic_messages/bodies.h"
#include "qb-ai-api-bridge/anthropic_messages/request.h"
#include "qb-ai-api-bridge/anthropic_messages/request_tools.h"
#include "qb-ai-api-bridge/anthropic_messages/stream.h"
#include "qb-ai-api-bridge/anthropic_messages/stream_decode.h"
#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/openai/content_blocks.h"
#include "qb-ai-api-bridge/openai/tools.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/openai_responses/request_encode.h"
#include "qb-ai-api-bridge/openai_responses/response.h"
#include "qb-ai-api-bridge/openai_responses/stream_decode.h"
#include "qb-ai-api-bridge/providers/kimi.h"
#include "qb-ai-api-bridge/providers/xai.h"

namespace {

using namespace qb;
using namespace qb::api_bridge;
using qb::api_bridge::anthropic_messages::AnthropicMessagesRequest;
using qb::api_bridge::neutral::BridgeStreamEvent;
using qb::api_bridge::neutral::HostedTool;
using qb::api_bridge::neutral::StreamState;
using qb::api_bridge::openai_chat::ChatCompletionChunk;
using qb::api_bridge::openai_chat::ChatCompletionRequest;
using qb::api_bridge::openai_chat::ChatCompletionResponse;
using qb::api_bridge::openai_chat::ChatMessage;
using qb::api_bridge::openai_responses::ResponsesItem;
using qb::api_bridge::openai_responses::ResponsesStreamEvent;

// Refusal must come with text: an empty message fails the check. Accepted messages and tools are
// then pushed through the writers, where the point is mostly that no content makes them throw.
void chat(const json::Json& body) {
  auto request = ChatCompletionRequest::deserialize(body);
  if (!request) {
    fuzz::check(!request.error().empty(), "a refused request has a message");
    return;
  }
  for (const auto& message : request->messages) {
    const json::Json written = message.serialize();
    auto again = ChatMessage::deserialize(written);
    fuzz::check(again.has_value(), "a written message reads");
    // Compares the first writing with the second, not with the input, so reading may normalize a
    // message as long as a further round trip changes nothing. The check above comes first because
    // this line dereferences the result.
    fuzz::check(again->serialize() == written, "writing a message is stable");
    for (const auto& block : openai::content::to_blocks(message.content)) {
      (void)openai::content::block_to_output_part(block).serialize();
    }
  }
  for (const auto& tool : request->tools) {
    // A tool that does not read as a function tool is skipped. One that does is written in both
    // the Responses and the Anthropic form from the same neutral value.
    if (auto function = openai::tools::read_function_tool(tool)) {
      (void)openai::tools::write_responses_function_tool(*function);
      (void)anthropic_messages::request::function_tool_to_json(*function);
    }
  }
}

// Takes its own copy because the choices are edited in place before the two reads.
void chat_chunk(json::Json body) {
  // The order of the tests matters: the non-const operator[] of the JSON library throws on a
  // string or number and inserts a null member when the key is absent, which would change the body
  // under test.
  if (body.is_object() && body.contains("choices") && body["choices"].is_array()) {
    for (auto& choice : body["choices"]) {
      // Both member names are treated because the same body is read below as a whole response,
      // which uses "message", and as a chunk, which uses "delta".
      compat::null_tool_calls_to_empty(choice, "message");
      compat::null_tool_calls_to_empty(choice, "delta");
    }
  }
  auto chunk = ChatCompletionChunk::deserialize(body);
  auto response = ChatCompletionResponse::deserialize(body);
  // Compares acceptance alone; the contents of the two records are not compared.
  fuzz::check(chunk.has_value() == response.has_value(), "chunks and responses read alike");
}

void responses(json::Json body) {
  auto request = openai_responses::request::decode_request(body);
  if (!request) {
    fuzz::check(request.error().message().starts_with("invalid request: "),
                "a refused request is an invalid request");
  } else {
    // This comparison needs the body as received, so it has to come before clean_request, which
    // rewrites the body in place. That rewrite runs for refused bodies too.
    fuzz::check(request->raw_body == body, "the received body is kept");
    fuzz::check(openai_responses::request::encode_request(*request).has_value(),
                "a decoded request encodes");
  }
  providers::xai::clean_request(body);
  (void)json::to_compact(body);
}

void responses_event(const json::Json& body) {
  // One state serves both rounds, so the second decoding meets whatever the first left behind.
  StreamState decoder;
  for (int round = 0; round < 2; ++round) {
    auto decoded = openai_responses::stream::decode_stream_event(body, decoder);
    // A refusal passes only while the state holds no entries. If round one accepts the body and
    // leaves an entry, round two must therefore accept the same body again.
    fuzz::check(decoded.has_value() || decoder.entries().empty(),
                "a refused event changes no state");
  }
  (void)openai_responses::response::decode_response(body);
  auto event = ResponsesStreamEvent::deserialize(body);
  if (!event) return;
  // A fresh state, separate from the decoder's above, so the item helpers start without its
  // entries. The function call recorded under this output index is what the state_index_for call
  // at the end can find.
  StreamState state;
  std::vector<BridgeStreamEvent> events;
  const std::uint64_t output = event->output_index.value_or(0);
  if (event->item) {
    const json::Json written = event->item->serialize();
    auto again = ResponsesItem::deserialize(written);
    fuzz::check(again.has_value() && again->serialize() == written, "an item reads back");
    openai_responses::decode_output_item(events, event->item->id, output, *event->item);
    openai_responses::stream::record_function_call_item(state, output, *event->item);
  }
  if (event->response) {
    // Items of a full response are numbered by position, so three items get 0, 1 and 2, and they
    // share the response's id instead of using their own.
    std::uint64_t index = 0;
    for (const auto& item : event->response->output) {
      openai_responses::decode_output_item(events, event->response->id, index++, item);
    }
  }
  (void)openai_responses::stream::state_index_for(state, output, event->content_index.value_or(0));
}

void anthropic(json::Json body) {
  auto request = AnthropicMessagesRequest::deserialize(body);
  if (request) {
    (void)anthropic_messages::system_to_blocks(request->system);
    for (const auto& message : request->messages) {
      (void)anthropic_messages::content_to_blocks(message.content);
      (void)message.content.into_json();
    }
    // Filled by the tool loop and read by hosted_tool_choice afterwards, so the choice is resolved
    // against the complete list.
    std::vector<HostedTool> hosted;
    for (const auto& tool : request->tools) {
      if (auto function = anthropic_messages::request::function_tool_from_json(tool)) {
        (void)anthropic_messages::request::function_tool_to_json(*function);
      }
      // Not an else branch: every tool is offered to both readers, whatever the first one
      // answered.
      if (auto search = anthropic_messages::request::hosted_tool_from_json(tool)) {
        (void)anthropic_messages::request::hosted_tool_to_json(*search);
        hosted.push_back(std::move(*search));
      }
    }
    // Points into the request record, or is null when the body names no choice; it must not
    // outlive that record.
    const json::Json* choice = request->tool_choice ? &*request->tool_choice : nullptr;
    (void)anthropic_messages::request::hosted_tool_choice(choice, hosted);
    (void)anthropic_messages::request::decode_tool_choice(choice);
    if (request->thinking) (void)anthropic_messages::request::decode_thinking(*request->thinking);
  }
  // A request the decoder takes is always written for an upstream, and that body reads again.
  if (auto decoded = anthropic_messages::request::decode_request(body)) {
    auto encoded = anthropic_messages::request::encode_request(*decoded);
    fuzz::check(encoded.has_value(), "a decoded request encodes");
    // Asks only that the encoded body is accepted again, not that it decodes to an equal request.
    fuzz::check(anthropic_messages::request::decode_request(*encoded).has_value(),
                "an encoded request decodes");
  }
  // Comes last because it changes the body that both reads above take, and it runs even when both
  // refused it.
  providers::kimi::rewrite_request(body);
  (void)json::to_compact(body);
}

void anthropic_response(const json::Json& body) {
  auto events = anthropic_messages::response::decode_response(body);
  if (!events) {
    fuzz::check(events.error().message().starts_with("invalid response: "),
                "a refused response is an invalid response");
    return;
  }
  fuzz::check(events->size() >= 4, "a response has its framing events");
  // The body as a stream event, twice with one state, and its events for an Anthropic client.
  StreamState upstream;
  // Decoding and encoding each keep their own state; both carry over into the second round, so the
  // encoder also meets a repeated event.
  StreamState client;
  for (int round = 0; round < 2; ++round) {
    auto decoded = anthropic_messages::stream::decode_stream_event(body, upstream);
    // A body that is a valid whole answer may still be refused as a stream event, which is no
    // failure.
    if (!decoded) return;
    auto frames = anthropic_messages::stream::encode_events(*decoded, client);
    fuzz::check(frames.has_value(), "the Anthropic stream encoder never fails");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards the selector byte and keeps size - 1 from wrapping around.
  if (size == 0) return 0;
  auto body = json::parse(fuzz::as_text(data + 1, size - 1));
  if (!body) return 0;
  // The remainder spreads all byte values over the six readers: 9 picks responses_event, while 5
  // and 11 both reach the default.
  switch (data[0] % 6) {
    case 0:
      chat(*body);
      break;
    case 1:
      chat_chunk(std::move(*body));
      break;
    case 2:
      responses(std::move(*body));
      break;
    case 3:
      responses_event(*body);
      break;
    case 4:
      anthropic(std::move(*body));
      break;
    default:
      anthropic_response(*body);
      break;
  }
  (void)anthropic_messages::request::normalize_input_schema(*body, true);
  (void)compat::decode_reasoning_marker(body->is_string() ? body->get<std::string>() : "");
  return 0;
}
