#pragma once

// The provider rules of a call as the stream translator applies them: the upstream chat body
// fix and the stream fix-ups of a ProviderCompat, with the memory it keeps for one stream.

#include <utility>
#include <vector>

#include "qb-ai-api-bridge/providers/provider_compat.h"
#include "qb-ai-api-bridge/stream_translator.h"

namespace qb::api_bridge::providers {

class CompatStreamFixups : public StreamFixups {
 public:
  explicit CompatStreamFixups(ProviderCompat compat) : compat_(std::move(compat)) {}
  void fix_upstream_event(json::Json& event) override { compat_.fix_upstream_response(event); }
  void fix_stream_events(std::vector<neutral::BridgeStreamEvent>& events) override {
    compat_.fix_stream_events(events);
  }

 private:
  ProviderCompat compat_;
};

}  // namespace qb::api_bridge::providers
