#pragma once

// The prompt ingress: one lane per busy route runs the route's inputs one at a time, in dispatch
// order; up to 16 wait behind the running one. One owner task keeps the lanes; senders hold the
// shared PromptIngress handle and talk to the owner through its command queue.
//
// A cancel marks the running input of a route and every input waiting behind it; the running one
// asks the workspace manager to cancel the route's turn and is then waited for, the waiting ones
// are skipped. A lane lives while its route has queued or running inputs: the first input of a
// route announces it active, the lane's retirement inactive. A lane whose task has ended is
// replaced by a fresh one for the next input, so no input is lost to it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/acp/connection.h"
#include "core/channels/ingress_event.h"
#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/json/json.h"
#include "core/rt/cancel.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::prompt {

// Why a failed prompt leaves the route's thread unusable, so that it is closed: "agent
// authentication required" for the agent's authentication-required error (code -32000, or a
// message holding "authentication required" in any letter case), "workspace thread already
// closed" for the message "workspace thread is closed" in any letter case. The ingress's own
// refusals (busy, stopped) share the code -32000 but give no reason.
std::optional<std::string> classify_thread_error(const acp::AcpError& error);

// The ACP content of a chat message: a text block with `text` first when it is not empty, then
// one resource link per attachment that is accepted (file:// links only inside the data folder's
// cache or `workspace`). Blocking when there are attachments.
json::Json build_prompt_content(const std::string& text,
                                const std::vector<ChannelAttachment>& attachments,
                                std::optional<std::filesystem::path> workspace);

}  // namespace qb::channels::prompt

namespace qb::channels::prompt::ingress {

using json::Json;
// An ACP PromptResponse ({"stopReason": ...}) or an ACP error.
using PromptResult = std::expected<Json, acp::AcpError>;

inline constexpr std::size_t kLaneCapacity = 16;
inline constexpr std::string_view kBusyText =
    "conversation route is busy; wait for an earlier message to finish";
inline constexpr std::string_view kStoppedText = "conversation route stopped";
// Code of the ingress's refusals.
inline constexpr int kRefusedCode = -32000;

// A prompt of a channel plugin, answered through `reply`.
struct PromptJob {
  Json content;                       // the ACP content blocks
  std::optional<std::string> target;  // the reply target that goes with every message
  rt::OneshotSender<PromptResult> reply;
};

struct LaneInput {
  std::variant<std::unique_ptr<ChannelInput>, PromptJob> kind;
  // The prompt text of a chat message whose own text is empty.
  std::optional<std::string> fallback_text = std::nullopt;
};

// The owner's commands.
struct IngressCommand {
  struct Dispatch {
    RouteKey route;
    LaneInput input;
  };
  struct Cancel {
    RouteKey route;
  };
  // A lane ran the input with sequence number `seq`.
  struct LaneFinished {
    RouteKey route;
    std::uint64_t lane_id = 0;
    std::uint64_t seq = 0;
  };
  // A lane task ended.
  struct LaneEnded {
    std::uint64_t lane_id = 0;
  };
  struct Shutdown {
    rt::OneshotSender<std::monostate> done;
  };
  std::variant<Dispatch, Cancel, LaneFinished, LaneEnded, Shutdown> kind;
};

// The shared handle: the workspace manager and the plugin host every input uses, and the owner's
// command queue. The owner holds it only weakly; lanes and senders hold it strongly.
class PromptIngress {
 public:
  PromptIngress(boost::asio::any_io_executor ex,
                std::shared_ptr<workspace::manager::WorkspaceManager> manager, PluginHost channels,
                rt::UnboundedSender<IngressCommand> commands)
      : ex_(std::move(ex)),
        manager_(std::move(manager)),
        channels_(std::move(channels)),
        commands_(std::move(commands)) {}

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const std::shared_ptr<workspace::manager::WorkspaceManager>& manager() const { return manager_; }
  const PluginHost& channels() const { return channels_; }
  // Queues a command for the owner; the command back once the owner has ended.
  std::expected<void, IngressCommand> post(IngressCommand command) const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<workspace::manager::WorkspaceManager> manager_;
  PluginHost channels_;
  rt::UnboundedSender<IngressCommand> commands_;
};
using PromptIngressHandle = std::shared_ptr<PromptIngress>;

// Makes the ingress and starts its owner task on `ex`.
PromptIngressHandle start(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<workspace::manager::WorkspaceManager> manager,
                          PluginHost channels);

// Hands an input to the route's lane; false when the owner's queue is closed: a chat message is
// then dropped, a prompt job answered -32000 "conversation route stopped".
bool dispatch(const PromptIngressHandle& ingress, RouteKey route, LaneInput input);

// Cancels the route's running input and every input waiting in its lane; with no lane, asks the
// workspace manager to cancel the route's turn.
void request_cancel(const PromptIngressHandle& ingress, RouteKey route);

// One event of the ingress event queue.
void submit_event(const PromptIngressHandle& ingress, IngressEvent event);

// Cancels every lane, refuses new inputs and completes once the last lane has ended.
boost::asio::awaitable<void> shutdown(const PromptIngressHandle& ingress);

// Runs one chat message to its end: its prompt (or command) goes to the route's thread, a
// failure is told to the route as "❌ " and the error.
boost::asio::awaitable<void> handle_channel_input(ChannelInput input,
                                                  std::optional<std::string> fallback_text,
                                                  PromptIngressHandle ingress,
                                                  rt::CancelReceiver cancel);

// Runs one prompt or slash command for the route: the command's answer, or the prompt sent to
// the route's thread once its host is up. An agent error that leaves the thread unusable closes
// the thread. Empty content ends the turn at once without opening a thread.
boost::asio::awaitable<PromptResult> process_input(RouteTarget route, Json content,
                                                   PromptIngressHandle ingress,
                                                   rt::CancelReceiver cancel);

// What the route is told of a failed input: the error's message (its code when the message is
// empty), then ": " and its data in compact JSON when it has data.
std::string error_display(const acp::AcpError& error);

}  // namespace qb::channels::prompt::ingress
