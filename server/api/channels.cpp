#include "server/api/channels.h"

#include "core/json/json.h"

namespace qb::server::api {

namespace asio = boost::asio;

asio::awaitable<std::string> channels_list_body(channels::monitor::ChannelMonitor monitor) {
  json::Json list = json::Json::array();
  if (monitor) {
    auto listing = monitor->snapshot();
    auto records = co_await std::move(listing);
    for (auto& record : records) list.push_back(std::move(record));
  }
  co_return json::to_compact(list);
}

asio::awaitable<std::expected<std::string, ApiError>> start_channel(
    channels::monitor::ChannelMonitor monitor, std::string segment) {
  if (!monitor)
    co_return std::unexpected(ApiError{404, std::string(channels::monitor::kMonitorStoppedText)});
  auto starting = monitor->start(segment);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(ApiError{404, std::move(started.error())});
  co_return "Starting " + segment;
}

}  // namespace qb::server::api
