#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {

// Placeholder until the warm pool lands.
boost::asio::awaitable<void> WorkspaceManager::enforce_warm_thread_limit(WorkspaceThreadId) {
  co_return;
}

}  // namespace qb::workspace::manager
