#pragma once

// A finished upstream answer (2xx, not streamed) as the neutral events the bridge renders for its
// client: read whole, recorded, taken out of the Google Code Assist envelope, repaired by the
// provider's rules and decoded by the upstream's API kind.

#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/provider_compat.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/http.h"

namespace qb::server::bridge::upstream {

// The events of `response`'s body, or the client's answer when the body cannot be had: 502 with
// the bridge error body for a read error ("failed to read upstream response: ..."), a body that
// is not JSON ("upstream returned invalid JSON: ..."), a Code Assist envelope that is not one
// (`code_assist` set) or a document the decoder of `upstream_kind` refuses (its message). With a
// recording, the body as received is the server response (with the upstream status, before
// anything is parsed), a refusal is the bridge response and a read error also the error. The
// chat fix-up of `compat` applies to openai-chat upstreams only; its event rules to every kind,
// starting afresh for each call.
boost::asio::awaitable<
    std::expected<std::vector<api_bridge::neutral::BridgeStreamEvent>, web_server::Response>>
read_upstream_completion(http::ResponseStream response,
                         api_bridge::providers::ProviderCompat compat,
                         const std::optional<web_server::BridgeRecordContext>& recording,
                         api_bridge::neutral::ApiType upstream_kind, bool code_assist);

}  // namespace qb::server::bridge::upstream
