#include "core/channels/transport_websocket/chat_actions.h"

#include "core/plugins/plugin_host.h"

namespace qb::channels::transport_websocket {

boost::asio::awaitable<std::expected<void, std::string>> respond_permission(
    const WebChannelManager& manager, const PluginHost& host, const RouteKey& route,
    std::string request_id, PermissionAnswer answer) {
  auto taken = co_await manager.take_permission_request(route, request_id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return std::unexpected(std::string(kPermissionNotPending));
  HostReply reply = co_await host.resolve_permission(std::move(request_id),
                                                     route.channel_instance_id, std::move(answer));
  if (!reply) {
    const rt::OwnerTexts gone = rt::OwnerTexts::named(plugins::kPluginHostOwner);
    if (reply.error() == gone.outlive || reply.error() == gone.reply)
      co_return std::unexpected(std::string(kPluginHostShutDown));
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<prompt::handler::HostStartOutcome, std::string>>
start_route_host(std::shared_ptr<workspace::manager::WorkspaceManager> workspaces, PluginHost host,
                 RouteTarget target, std::optional<SubscriberSender> capture) {
  auto runtime = co_await workspaces->open_route(target.route);
  if (!runtime) co_return std::unexpected(runtime.error().chained());
  prompt::handler::HostStartRequest request{
      .manager = std::move(workspaces),
      .runtime = std::move(*runtime),
      .channels = std::move(host),
      .route = std::move(target),
      .cancel = std::nullopt,
      .capture = std::move(capture),
  };
  auto started = co_await prompt::handler::start_host_runtime(std::move(request));
  if (!started) co_return std::unexpected(std::move(started.error().text));
  co_return *started;
}

}  // namespace qb::channels::transport_websocket
