#pragma once
// The tasks that own the protocol scanners of agent message streams. The chunks of one stream
// arrive from callbacks that may run concurrently; each scanner belongs to one task that takes the
// requests one at a time, in the order they were posted, and answers each on its own reply.
//
// - HostProtocol: the host agent's stream, one per channel bridge handler.
// - SubagentReportTracker (subagents_tracker.h): a subagent's stream and its last report.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channels/agent_protocol.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"

namespace qb::channels {

inline constexpr std::string_view kHostOwnerGoneText =
    "host protocol owner must outlive its handler";
inline constexpr std::string_view kHostOwnerReplyText = "host protocol owner must reply";

// The end of one message of a stream: the session (message) id of the last chunk fed, if any,
// and what the scanner found.
struct StreamEnd {
  std::optional<std::string> session_id;
  agent_protocol::ScanResult result;

  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};

namespace scan {

struct Feed {
  std::string session_id;
  std::string chunk;
  rt::OneshotSender<std::string> reply;  // the chunk's visible text
};

// One scanner and the id of the stream its last chunk came from. The id stays when a message
// ends; a new id does not reset the scanner.
struct StreamState {
  agent_protocol::ProtocolScanner scanner;
  std::optional<std::string> session_id;

  void serve(Feed request);
  StreamEnd end() { return {session_id, scanner.finish()}; }
};

}  // namespace scan

struct HostFinish {
  rt::OneshotSender<StreamEnd> reply;
};
using HostRequest = std::variant<scan::Feed, HostFinish>;

// The host protocol owner: serves the requests until every handle is gone.
boost::asio::awaitable<void> run_host_protocol_owner(rt::Receiver<HostRequest> requests);

// The handle of a host protocol owner.
class HostProtocol {
 public:
  // Starts the owner on `ex`; it ends when the last copy of the handle is gone.
  static HostProtocol start(const boost::asio::any_io_executor& ex);

  // The visible text of the next chunk of the host's message stream.
  boost::asio::awaitable<std::expected<std::string, std::string>> feed(std::string session_id,
                                                                       std::string chunk) const;
  // Ends the current message.
  boost::asio::awaitable<std::expected<StreamEnd, std::string>> finish() const;

 private:
  explicit HostProtocol(rt::OwnerHandle<HostRequest> owner) : owner_(std::move(owner)) {}
  rt::OwnerHandle<HostRequest> owner_;
};

}  // namespace qb::channels
