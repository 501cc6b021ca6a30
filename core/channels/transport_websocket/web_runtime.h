#pragma once

// The web output queue and the web channel transport loop. The browser and terminal chats have
// no plugin process: the plugin host hands their outputs to the websocket runtimes registered
// under "web" and "tui", which only push them onto the one web output queue. The transport loop
// drains that queue into the web channel manager one output at a time, so the host never waits
// for the manager or a chat connection and every route sees its outputs in push order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/rt/channel.h"

namespace qb::channels::transport_websocket {

// What the server start keeps of the web channels.
struct WebChannels {
  WebChannelManager manager;
  // The receiving end of the web output queue, for run_transport.
  rt::Receiver<ChannelOutput> outputs;
  // The receiving end of the routes the manager hands to the release loop (run_releases).
  rt::Receiver<RouteKey> releases;
};

// The server start's wiring, in order: the release queue, the manager (handing chat messages to
// the host's ingress event queue and routes to release to that queue), the web output queue,
// and the runtimes of "web" and then "tui" registered with the plugin host, both pushing onto
// that queue.
WebChannels start_web_channels(const boost::asio::any_io_executor& ex, const PluginHost& host);

// The web channel transport loop: applies the outputs of the queue to the manager in queue
// order, waiting for each request before taking more; the outputs that have queued up while a
// request ran go together in the next one, so a burst costs the owner a few requests instead of
// one per output. Ends when every sending end is gone (or the manager is).
boost::asio::awaitable<void> run_transport(rt::Receiver<ChannelOutput> outputs,
                                           WebChannelManager manager);

}  // namespace qb::channels::transport_websocket
