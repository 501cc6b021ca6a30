#include "core/channels/transport_websocket/web_runtime.h"

#include "core/log/log.h"

namespace qb::channels::transport_websocket {

WebChannels start_web_channels(const boost::asio::any_io_executor& ex, const PluginHost& host) {
  WebChannelManager manager = WebChannelManager::start(ex, host.ingress_events());
  auto [sender, outputs] = rt::unbounded_channel<ChannelOutput>();
  register_internal_channel(host, "web", sender);
  register_internal_channel(host, "tui", std::move(sender));
  return WebChannels{std::move(manager), std::move(outputs)};
}

boost::asio::awaitable<void> run_transport(rt::Receiver<ChannelOutput> outputs,
                                           WebChannelManager manager) {
  for (;;) {
    std::optional<ChannelOutput> output = co_await outputs.recv();
    if (!output) break;
    auto applied = co_await manager.apply_output(std::move(*output));
    if (!applied) {
      log::write(log::Level::Error, kLogTarget,
                 "[WebSocketPluginRuntime] web channel transport stopped: " + applied.error());
      break;
    }
  }
}

}  // namespace qb::channels::transport_websocket
