#include "server/web_server/listener.h"

namespace qb::server::web_server {

boost::asio::awaitable<std::expected<std::shared_ptr<Listener>, std::string>> Listener::bind(
    boost::asio::any_io_executor ex, std::uint16_t port) {
  (void)ex;
  (void)port;
  co_return std::unexpected(std::string("not built yet"));
}

}  // namespace qb::server::web_server
