#include "core/channels/prompt/handler_host.h"

namespace qb::channels::prompt::handler {

// Placeholder until the host start lands.
boost::asio::awaitable<std::expected<HostStartOutcome, acp::AcpError>> start_host_runtime(
    HostStartRequest) {
  co_return std::unexpected(acp::AcpError::internal("route host start is not available"));
}

}  // namespace qb::channels::prompt::handler
