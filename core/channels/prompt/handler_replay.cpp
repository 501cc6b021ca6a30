#include "core/channels/prompt/handler_replay.h"

namespace qb::channels::prompt::handler {

// Placeholder until the replay lands.
boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceManager>,
    workspace::threads::runtime::ThreadRuntimeHandle, PluginHost,
    workspace::threads::attachment::RouteKey, workspace::threads::runtime::ThreadRuntimeStatus) {
  co_return;
}

}  // namespace qb::channels::prompt::handler
