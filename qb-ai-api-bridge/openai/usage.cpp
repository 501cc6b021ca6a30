/*
 * Reads a token usage object through wire::read, guided by the record's Describe table.
 */
#include "qb-ai-api-bridge/openai/usage.h"

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai {

using json::Json;

std::expected<OpenAiUsage, std::string> OpenAiUsage::deserialize(const Json& value) {
  return wire::read<OpenAiUsage>(value);
}

}  // namespace qb::api_bridge::openai
