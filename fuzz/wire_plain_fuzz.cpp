// The direct reader of wire records against the record layer. The first byte picks the record
// (a request of each client kind, or an upstream stream event of each kind); the rest is the
// JSON text. Where the direct read gives a record, the record layer reads the same value to the
// same record (compared as written JSON); where it gives none, the record layer decides.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/anthropic_messages/bodies.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"
#include "qb-ai-api-bridge/openai_responses/bodies.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace {

using namespace qb;

template <class T>
void compare(const json::Json& value) {
  const auto plain = api_bridge::wire::plain::read_record<T>(value);
  if (!plain) return;
  const auto layer = json::from_json<T>(value);
  fuzz::check(layer.has_value(), "the record layer reads what the direct read reads");
  if (!layer) return;
  fuzz::check(json::to_compact(json::to_json(*plain)) == json::to_compact(json::to_json(*layer)),
              "the direct read gives the record layer's record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto value = json::parse(fuzz::as_text(data + 1, size - 1));
  if (!value) return 0;
  switch (data[0] % 6) {
    case 0:
      compare<api_bridge::openai_chat::ChatCompletionRequest>(*value);
      break;
    case 1:
      compare<api_bridge::openai_responses::ResponsesRequest>(*value);
      break;
    case 2:
      compare<api_bridge::anthropic_messages::AnthropicMessagesRequest>(*value);
      break;
    case 3:
      compare<api_bridge::openai_chat::ChatCompletionChunk>(*value);
      break;
    case 4:
      compare<api_bridge::openai_responses::ResponsesStreamEvent>(*value);
      break;
    default:
      compare<api_bridge::anthropic_messages::AnthropicStreamEvent>(*value);
      break;
  }
  return 0;
}
