#pragma once

// What every answer needs on its way to a client, streamed or buffered, before the client kind's
// encoder sees its events.

#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge {

// Drops the events with no neutral form: they belong to the upstream's own stream (its kind, its
// item numbering), and written to a client as they are they break the client's parser. Replaces
// the model of every ResponseStart by `model` when one is given (the client sees the
// model it asked for, not the upstream's name for it). For an Anthropic client, a reasoning block
// start without text gets an empty text (its "thinking" member is required); its encrypted part
// stays as it is. Other events are left untouched.
void prepare_client_events(std::vector<neutral::BridgeStreamEvent>& events,
                           const std::optional<std::string>& model, neutral::ApiType client);

// Appends what ends a client's event stream after its last frame: "data: [DONE]" and a blank
// line for a Chat Completions client; nothing for the other kinds.
void end_client_stream(neutral::ApiType client, std::string& out);

}  // namespace qb::api_bridge
