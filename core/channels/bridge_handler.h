#pragma once

// The handler of a thread's host agent for one prompt turn or host start: the agent's session
// notifications become thread replies on every visible route of the thread and on the route of
// the current prompt; its permission requests are shown on the prompt's route and their answers
// returned to the agent; protocol blocks are cut out of its text.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/runtime/connection.h"
#include "core/channels/payloads.h"
#include "core/channels/plugin_host.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::channels {

// The replies of a replayed session, collected instead of being sent while capturing is on.
// Shared between the host start that made it and the handler that fills it.
class ReplayCapture {
 public:
  void set_capturing(bool on) {
    std::lock_guard lock(mu_);
    capturing_ = on;
  }
  // Appends the reply while capturing; false (nothing kept) otherwise.
  bool capture(const ThreadReply& reply) {
    std::lock_guard lock(mu_);
    if (!capturing_) return false;
    replies_.push_back(reply);
    return true;
  }
  std::vector<ThreadReply> take() {
    std::lock_guard lock(mu_);
    return std::exchange(replies_, {});
  }

 private:
  std::mutex mu_;
  std::vector<ThreadReply> replies_;
  bool capturing_ = false;
};

class ChannelBridgeHandler : public agents::runtime::AgentHostHandler {
 public:
  // Copies the ids of `status`, keeps a weak reference to the manager, shares the runtime's turn
  // slot and starts the host protocol owner on `ex`.
  static std::shared_ptr<ChannelBridgeHandler> create(
      const boost::asio::any_io_executor& ex,
      const std::shared_ptr<workspace::manager::WorkspaceManager>& manager, PluginHost host,
      const workspace::threads::runtime::ThreadRuntimeHandle& runtime,
      const workspace::threads::runtime::ThreadRuntimeStatus& status,
      std::shared_ptr<ReplayCapture> capture = nullptr);
};

}  // namespace qb::channels
