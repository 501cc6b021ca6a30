#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {

// Placeholder until external sessions land.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::open_external_session(const RouteKey&, std::string, std::string,
                                        std::filesystem::path, std::optional<std::string>) {
  co_return std::unexpected(ManagerError{"external sessions are not available", std::nullopt});
}

}  // namespace qb::workspace::manager
