#pragma once

// Bringing up a route's thread host: the thread runtime's host is started or reused for the
// route, the route is told the agent and the session, a capturing caller gets the replayed
// transcript, and the warm thread pool is kept within its limit. The prompt itself is not sent.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/acp/connection.h"
#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/rt/cancel.h"
#include "core/rt/channel.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::channels::prompt::handler {

enum class HostStartOutcome : std::uint8_t { Rejected, Started, Cancelled };

struct HostStartRequest {
  std::shared_ptr<workspace::manager::WorkspaceManager> manager;
  workspace::threads::runtime::ThreadRuntimeHandle runtime;
  PluginHost channels;
  RouteTarget route;
  std::optional<rt::CancelReceiver> cancel;  // the lane's watcher; none for uncancellable starts
  std::optional<rt::UnboundedSender<ChannelOutput>> capture;  // receives a replayed transcript
  bool force_announce = false;  // tell agent and session even when nothing changed
  bool quiet = false;           // no transcript replay, no multi-agent turn announcement
};

// Brings the route's thread host up for the route (the prompt itself is not sent): `Rejected`
// when the thread's agent cannot run over ACP (the route was told why), `Cancelled` when the
// cancel watcher was raised before or during the start (nothing was said to the route), else
// `Started` once the route knows its agent and session. Errors carry an ACP code; those made here
// are -32603.
boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> start_host_runtime(
    HostStartRequest request);

}  // namespace qb::channels::prompt::handler
