/*
 * Adapts a list of neutral stream events in place for one kind of client and supplies the text
 * that closes its stream.
 */
#include "qb-ai-api-bridge/client_events.h"

#include <variant>

namespace qb::api_bridge {

using neutral::ApiType;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ResponseStart;

void prepare_client_events(std::vector<BridgeStreamEvent>& events,
                           const std::optional<std::string>& model, ApiType client) {
  // Later events move down, so positions taken before the call no longer hold.
  std::erase_if(events, [](const BridgeStreamEvent& e) { return std::holds_alternative<Raw>(e); });
  for (BridgeStreamEvent& event : events) {
    if (auto* start = std::get_if<ResponseStart>(&event)) {
      if (model) start->model = *model;
      continue;
    }
    if (client != ApiType::Anthropic) continue;
    if (auto* start = std::get_if<ContentBlockStart>(&event)) {
      // Only an absent text is filled; one already present, even empty, stays.
      if (auto* reasoning = std::get_if<ReasoningBlock>(&start->block);
          reasoning != nullptr && !reasoning->text) {
        reasoning->text.emplace();
      }
    }
  }
}

void end_client_stream(ApiType client, std::string& out) {
  if (client == ApiType::OpenAiChat) out.append("data: [DONE]\n\n");
}

}  // namespace qb::api_bridge
