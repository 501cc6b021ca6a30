#include "server/web_server/router.h"

namespace qb::server::web_server {

boost::asio::awaitable<std::expected<void, std::string>> build_router(RouterInputs inputs,
                                                                      rt::CancelReceiver shutdown) {
  (void)inputs;
  co_await rt::wait_cancelled(shutdown);
  co_return std::expected<void, std::string>{};
}

}  // namespace qb::server::web_server
