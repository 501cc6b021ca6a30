#include "core/channels/transport_websocket/web_runtime.h"

#include "core/log/log.h"

namespace qb::channels::transport_websocket {

namespace {

// The most outputs the transport loop hands the manager in one request.
constexpr std::size_t kTransportBatch = 256;

}  // namespace

WebChannels start_web_channels(const boost::asio::any_io_executor& ex, const PluginHost& host) {
  auto [release_sender, releases] = rt::unbounded_channel<RouteKey>();
  WebChannelManager manager =
      WebChannelManager::start(ex, host.ingress_events(), std::move(release_sender));
  auto [sender, outputs] = rt::unbounded_channel<ChannelOutput>();
  register_internal_channel(host, "web", sender);
  register_internal_channel(host, "tui", std::move(sender));
  return WebChannels{std::move(manager), std::move(outputs), std::move(releases)};
}

boost::asio::awaitable<void> run_transport(rt::Receiver<ChannelOutput> outputs,
                                           WebChannelManager manager) {
  for (;;) {
    std::optional<ChannelOutput> output = co_await outputs.recv();
    if (!output) break;
    // What has queued up meanwhile goes to the owner with it, in order, as one request.
    std::vector<ChannelOutput> batch;
    batch.push_back(std::move(*output));
    while (batch.size() < kTransportBatch) {
      auto more = outputs.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto applied = co_await manager.apply_outputs(std::move(batch));
    if (!applied) {
      log::write(log::Level::Error, kLogTarget,
                 "[WebSocketPluginRuntime] web channel transport stopped: " + applied.error());
      break;
    }
  }
}

}  // namespace qb::channels::transport_websocket
