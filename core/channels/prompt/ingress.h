#pragma once

// The prompt ingress: one lane per busy route runs the route's inputs one at a time, in dispatch
// order; up to 16 wait behind the running one. One owner task keeps the lanes; senders hold the
// shared PromptIngress handle and talk to the owner through its command queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/acp/connection.h"
#include "core/channels/ingress_event.h"
#include "core/channels/plugin_host.h"
#include "core/json/json.h"
#include "core/rt/oneshot.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::prompt::ingress {

using json::Json;
// An ACP PromptResponse ({"stopReason": ...}) or an ACP error.
using PromptResult = std::expected<Json, acp::AcpError>;

inline constexpr std::size_t kLaneCapacity = 16;
inline constexpr std::string_view kBusyText =
    "conversation route is busy; wait for an earlier message to finish";
inline constexpr std::string_view kStoppedText = "conversation route stopped";

// A prompt of a channel plugin, answered through `reply`.
struct PromptJob {
  Json content;                       // the ACP content blocks
  std::optional<std::string> target;  // the reply target that goes with every message
  rt::OneshotSender<PromptResult> reply;
};

struct LaneInput {
  std::variant<std::unique_ptr<ChannelInput>, PromptJob> kind;
};

class PromptIngress;
using PromptIngressHandle = std::shared_ptr<PromptIngress>;

// Makes the ingress and starts its owner task on `ex`.
PromptIngressHandle start(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<workspace::manager::WorkspaceManager> manager,
                          PluginHost channels);

// Hands an input to the route's lane; false when the owner's queue is closed (the input is
// dropped: a prompt job's reply end with it).
bool dispatch(const PromptIngressHandle& ingress, RouteKey route, LaneInput input);

// Cancels the route's running input and every input waiting in its lane; with no lane, asks the
// workspace manager to cancel the route's turn.
void request_cancel(const PromptIngressHandle& ingress, RouteKey route);

// One event of the ingress event queue.
void submit_event(const PromptIngressHandle& ingress, IngressEvent event);

// Cancels every lane, refuses new inputs and completes once the last lane has ended.
boost::asio::awaitable<void> shutdown(const PromptIngressHandle& ingress);

}  // namespace qb::channels::prompt::ingress
