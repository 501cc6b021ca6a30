#include "core/channels/prompt/ingress.h"

namespace qb::channels::prompt::ingress {

// Placeholder until the ingress lands: nothing is accepted.
class PromptIngress {};

PromptIngressHandle start(const boost::asio::any_io_executor&,
                          std::shared_ptr<workspace::manager::WorkspaceManager>, PluginHost) {
  return std::make_shared<PromptIngress>();
}

bool dispatch(const PromptIngressHandle&, RouteKey, LaneInput) {
  return false;
}

void request_cancel(const PromptIngressHandle&, RouteKey) {}

void submit_event(const PromptIngressHandle&, IngressEvent) {}

boost::asio::awaitable<void> shutdown(const PromptIngressHandle&) {
  co_return;
}

}  // namespace qb::channels::prompt::ingress
