/*
 * Runs one scanner inside a single coroutine and gives callers a handle to it. HostProtocol's
 * calls become Feed or HostFinish requests on a channel, the owner loop applies them to its
 * StreamState, and each result returns through the request's own reply sender. Since only that
 * loop touches the state, it needs no lock.
 */
#include "core/channels/scan_owners.h"

#include "core/rt/task.h"
#include "core/util/overloaded.h"

namespace qb::channels {

namespace scan {

// The chunk is scanned even if nobody awaits the reply, so the scanner still sees the whole
// stream.
void StreamState::serve(Feed request) {
  session_id = std::move(request.session_id);
  // An answer whose requester has gone is dropped.
  (void)std::move(request.reply).send(scanner.feed(request.chunk));
}

}  // namespace scan

boost::asio::awaitable<void> run_host_protocol_owner(rt::Receiver<HostRequest> requests) {
  scan::StreamState state;
  // The handler may hold `state` by reference because this coroutine's frame keeps it alive until
  // run_owner completes.
  co_await rt::run_owner(std::move(requests), [&state](HostRequest request) {
    std::visit(util::Overloaded{
                   [&](scan::Feed& feed) { state.serve(std::move(feed)); },
                   [&](HostFinish& finish) { (void)std::move(finish.reply).send(state.end()); },
               },
               request);
  });
}

HostProtocol HostProtocol::start(const boost::asio::any_io_executor& ex) {
  auto [handle, requests] = rt::owner_channel<HostRequest>(
      rt::OwnerTexts{std::string(kHostOwnerGoneText), std::string(kHostOwnerReplyText)});
  // Not joined: the owner ends by itself once the last handle is gone.
  (void)rt::spawn(ex, run_host_protocol_owner(std::move(requests)));
  return HostProtocol(std::move(handle));
}

boost::asio::awaitable<std::expected<std::string, std::string>> HostProtocol::feed(
    std::string session_id, std::string chunk) const {
  return owner_.call<scan::Feed>(std::move(session_id), std::move(chunk));
}

boost::asio::awaitable<std::expected<StreamEnd, std::string>> HostProtocol::finish() const {
  return owner_.call<HostFinish>();
}

}  // namespace qb::channels
