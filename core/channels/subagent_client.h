#pragma once
// The host side of a subagent's own ACP connection: the subagent's updates are shown on the
// routes of the thread that runs its multi-agent turn (its report block cut out by its report
// tracker), its held-back text is shown when a prompt turn ends, and its permission requests go
// to the route of the prompt it works on, naming the subagent as their origin.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "core/agents/runtime/connection.h"
#include "core/channels/plugin_host.h"
#include "core/channels/subagents_tracker.h"
#include "core/channels/thread_routes.h"
#include "core/workspace/threads/runtime/active_turn.h"

namespace qb::channels {

class SubagentClientHandler final : public agents::runtime::AgentHostHandler {
 public:
  // `prompt_target` is the subagent's own turn slot, filled by its prompt task.
  SubagentClientHandler(PluginHost host, ManagerRef manager, workspace::WorkspaceThreadId thread_id,
                        workspace::threads::ThreadAgent agent,
                        std::shared_ptr<workspace::threads::runtime::ActiveTurnSlot> prompt_target,
                        std::shared_ptr<subagents::SubagentReportTracker> tracker);

  // User message chunks are dropped; an agent message's text passes the tracker (nothing is
  // shown when nothing visible is left); every other update is shown as it came. Shown means:
  // one SubagentAcpNotification per visible route of the thread.
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      Json notification) override;
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(
      Json request) override;
  // Ends the tracker's message (keeping its outcome only when `completed`) and shows the text it
  // still held back.
  boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(bool completed) override;
  // The program's MCP server while the workspace manager lives.
  std::shared_ptr<const agents::runtime::SessionMcpEndpoint> session_mcp_endpoint() const override {
    return manager_.expired() ? nullptr : agents::runtime::placed_session_mcp_endpoint();
  }

  // The visible routes of the thread; empty when the manager is gone or the lookup fails (then
  // logged).
  boost::asio::awaitable<std::vector<RouteKey>> present_output() const;

  const std::shared_ptr<subagents::SubagentReportTracker>& tracker() const { return tracker_; }

 private:
  boost::asio::awaitable<void> show(Json notification) const;

  PluginHost host_;
  ManagerRef manager_;
  workspace::WorkspaceThreadId thread_id_;
  workspace::threads::ThreadAgent agent_;
  std::shared_ptr<workspace::threads::runtime::ActiveTurnSlot> prompt_target_;
  std::shared_ptr<subagents::SubagentReportTracker> tracker_;
};

}  // namespace qb::channels
