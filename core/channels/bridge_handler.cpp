#include "core/channels/bridge_handler.h"

#include "core/json/parse.h"

namespace qb::channels {

// Placeholder until the handler lands: it accepts and shows nothing.
namespace {
class NullHandler final : public ChannelBridgeHandler {
 public:
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(Json) override {
    co_return std::expected<void, acp::AcpError>{};
  }
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(Json) override {
    co_return json::parse(R"({"outcome":{"outcome":"cancelled"}})").value();
  }
};
}  // namespace

std::shared_ptr<ChannelBridgeHandler> ChannelBridgeHandler::create(
    const boost::asio::any_io_executor&,
    const std::shared_ptr<workspace::manager::WorkspaceManager>&, PluginHost,
    const workspace::threads::runtime::ThreadRuntimeHandle&,
    const workspace::threads::runtime::ThreadRuntimeStatus&, std::shared_ptr<ReplayCapture>) {
  return std::make_shared<NullHandler>();
}

}  // namespace qb::channels
