#pragma once

// The handler of a thread's host agent for one prompt turn or host start: the agent's session
// notifications become thread replies on every visible route of the thread and on the route of
// the current prompt; its permission requests are shown on the prompt's route and their answers
// returned to the agent; protocol blocks are cut out of its text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/runtime/connection.h"
#include "core/channels/payloads.h"
#include "core/channels/plugin_host.h"
#include "core/channels/scan_owners.h"
#include "core/util/mutex.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/runtime.h"
#include "core/workspace/threads/runtime/subagents_start.h"
#include "core/workspace/threads/runtime/subagents_turn.h"

namespace qb::channels {

// The replies of a replayed session, collected instead of being sent while capturing is on.
// Shared between the host start that made it and the handler that fills it.
class ReplayCapture {
 public:
  void set_capturing(bool on) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    capturing_ = on;
  }
  // Appends the reply while capturing; false (nothing kept) otherwise.
  bool capture(const ThreadReply& reply) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    if (!capturing_) return false;
    replies_.push_back(reply);
    return true;
  }
  std::vector<ThreadReply> take() EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return std::exchange(replies_, {});
  }

 private:
  util::Mutex mu_;
  std::vector<ThreadReply> replies_ GUARDED_BY(mu_);
  bool capturing_ GUARDED_BY(mu_) = false;
};

// Notices given to the thread's browser and terminal routes when an assignment is not applied.
inline constexpr std::string_view kAssignmentIgnoredText = "Subagent assignment ignored: ";
inline constexpr std::string_view kManagerGoneText =
    "Subagent assignment ignored: thread manager is unavailable.";
inline constexpr std::string_view kTurnGoneText =
    "Subagent assignment ignored: host turn is no longer active.";

class ChannelBridgeHandler : public agents::runtime::AgentHostHandler,
                             public std::enable_shared_from_this<ChannelBridgeHandler> {
 public:
  // Copies the ids of `status`, keeps a weak reference to the manager, shares the runtime's turn
  // slot and starts the host protocol owner on `ex`.
  static std::shared_ptr<ChannelBridgeHandler> create(
      const boost::asio::any_io_executor& ex,
      const std::shared_ptr<workspace::manager::WorkspaceManager>& manager, PluginHost host,
      const workspace::threads::runtime::ThreadRuntimeHandle& runtime,
      const workspace::threads::runtime::ThreadRuntimeStatus& status,
      std::shared_ptr<ReplayCapture> capture = nullptr);

  // An agent message's text passes the host protocol owner (nothing is sent when no visible text
  // is left); the update then becomes a ThreadReply on every output route, or goes into the
  // capture while it is capturing.
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      Json notification) override;
  // The channel permission procedure on the route of the running prompt.
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(
      Json request) override;
  // The end of the host's turn: ends the host protocol owner's message, shows the text it still
  // held back and, for a completed turn, acts on the block the message ended with (an assignment
  // is applied, an envelope error told to the browser and terminal routes). Fails only when the
  // host protocol owner is gone.
  boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(bool completed) override;
  // The program's MCP server while the workspace manager lives.
  std::shared_ptr<const agents::runtime::SessionMcpEndpoint> session_mcp_endpoint() const override {
    return manager_.expired() ? nullptr : agents::runtime::placed_session_mcp_endpoint();
  }

  // `routes` in their order, the origin's route appended when none of them equals it; each paired
  // with the origin's reply reference when it is the origin's route, with none otherwise.
  static std::vector<RouteTarget> routes_with_origin(std::vector<RouteKey> routes,
                                                     const std::optional<RouteTarget>& origin);
  // The routes visibly attached to the thread; empty when the manager is gone or the lookup fails
  // (then logged).
  boost::asio::awaitable<std::vector<RouteKey>> resolve_attached_routes() const;
  // The attached routes of the browser and terminal chats.
  boost::asio::awaitable<std::vector<RouteKey>> web_routes() const;
  // Where the host's output goes: the attached routes and the running prompt's route.
  boost::asio::awaitable<std::vector<RouteTarget>> output_routes() const;
  // A system text on every attached browser and terminal route (the running prompt's reply
  // reference on its own route); never on a plugin route.
  boost::asio::awaitable<void> send_web_system_text(std::string text) const;
  // Appends the reply to the capture while it is capturing.
  bool capture_reply(const ThreadReply& reply) const;

  // Applies an assignment block of the host: the addressed subagent is checked and marked running
  // in one recording (so two assignments cannot both start it), started in its worktree and
  // prompted with its task in the background; the assignment is shown to the browser and
  // terminal routes. Every refusal is one notice to those routes.
  boost::asio::awaitable<void> assign_subagent(std::string block);
  // A new status queue whose records (one subagent's full current state each) are shown to the
  // thread's browser and terminal routes as SubagentStatus until every sender is gone.
  workspace::threads::runtime::subagents::StatusSender subagent_status_sender() const;
  // How the agents of assigned subagents start; the program's own supervisor and command
  // resolution when never set. Set before the handler is handed out.
  void set_subagent_start(workspace::threads::runtime::subagents::SubagentStartConfig config) {
    subagent_start_ = std::move(config);
  }

  const workspace::WorkspaceThreadId& thread_id() const { return thread_id_; }

 private:
  explicit ChannelBridgeHandler(PluginHost host) : host_(std::move(host)) {}
  // The capture, else a ThreadReply on every output route.
  boost::asio::awaitable<void> deliver(ThreadReply reply) const;
  ThreadReplyAgent reply_agent(std::string session_id) const;

  boost::asio::any_io_executor ex_;
  workspace::WorkspaceId workspace_id_;
  workspace::WorkspaceThreadId thread_id_;
  std::string agent_id_;
  std::optional<std::string> profile_id_;
  PluginHost host_;
  std::weak_ptr<workspace::manager::WorkspaceManager> manager_;
  std::shared_ptr<workspace::threads::runtime::ActiveTurnSlot> turn_origin_;
  std::optional<HostProtocol> host_protocol_;
  std::shared_ptr<ReplayCapture> capture_;
  workspace::threads::runtime::subagents::SubagentStartConfig subagent_start_;
};

}  // namespace qb::channels
