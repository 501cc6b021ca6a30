#include "core/channels/transport_stdio/bridge.h"

namespace qb::channels::transport_stdio::bridge {

// Placeholder until the bridge lands: the generation ends at once.
namespace {
class NullBridge final : public process::supervisor::ChildBridge {
 public:
  boost::asio::awaitable<process::supervisor::BridgeOutcome> run(process::supervisor::ChildIo,
                                                                 rt::WatchReceiver<bool>) override {
    co_return process::supervisor::BridgeOutcome::failed("stdio plugin bridge is not available");
  }
};
}  // namespace

std::unique_ptr<process::supervisor::ChildBridge> make_stdio_plugin_bridge(
    ChannelLaunchSpec, IngressEventSender, prompt::ingress::PromptIngressHandle, PluginHost) {
  return std::make_unique<NullBridge>();
}

}  // namespace qb::channels::transport_stdio::bridge
