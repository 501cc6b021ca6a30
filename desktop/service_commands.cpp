/*
 * Restarts the daemon through the given controller and turns the outcome into the window's reply:
 * JSON null on success, else an error text.
 */
#include "desktop/service_commands.h"

#include "desktop/app.h"
#include "desktop/controller.h"

namespace qb::desktop {

boost::asio::awaitable<std::expected<json::Json, std::string>> restart_services(
    DaemonController* controller) {
  if (controller == nullptr) {
    co_return std::unexpected(std::string(kControllerMissing));
  }
  auto restarted = co_await controller->restart();
  if (!restarted) co_return std::unexpected(std::move(restarted.error()));
  co_return json::Json(nullptr);
}

}  // namespace qb::desktop
