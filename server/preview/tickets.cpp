/*
 * Hands out single-use tickets and trades them in, keeping them in memory behind one mutex. The
 * HTTP handler issues from the process-wide store, so a ticket can be redeemed only in the same
 * process and is lost on restart.
 */
#include "server/preview/tickets.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/util/constant_time.h"

namespace qb::server::preview {

TicketStore::TicketStore(Clock now) : now_(std::move(now)) {
  // An empty std::function would throw when called, so a store built without a clock gets the
  // steady one.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::string> TicketStore::issue() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::secure_random_bytes(bytes)) return std::nullopt;
  std::string value;
  value.reserve(bytes.size() * 2);
  for (auto byte : bytes) value += fmt::format("{:02x}", byte);
  const auto now = now_();
  util::MutexLock lock(mu_);
  // Expired tickets go before the size check, so the oldest live one is dropped only when 64 live
  // tickets remain. A ticket whose expiry equals now counts as expired, here and in redeem().
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
  if (entries_.size() >= kMaxTickets) entries_.erase(entries_.begin());
  entries_.push_back({value, now + kTicketLifetime});
  return value;
}

bool TicketStore::redeem(std::string_view ticket) {
  const auto now = now_();
  util::MutexLock lock(mu_);
  // Every entry is compared, so the time taken does not tell which one matched.
  auto found = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (util::constant_time_eq(it->value, ticket)) found = it;
  }
  if (found == entries_.end()) return false;
  const bool live = found->expires > now;
  // Erased before the result is returned and under the same lock, so of two simultaneous calls
  // with one ticket only one can get true.
  entries_.erase(found);
  return live;
}

TicketStore& tickets() {
  static TicketStore store;
  return store;
}

boost::asio::awaitable<web_server::Response> handle_issue_ticket(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)request;
  const auto ticket = tickets().issue();
  if (!ticket) co_return web_server::empty_response(500);
  json::Json body = json::Json::object();
  body["ticket"] = *ticket;
  body["expiresInMs"] = std::chrono::milliseconds(kTicketLifetime).count();
  if (state.preview_pages_port != 0)
    body["origin"] = fmt::format("http://127.0.0.1:{}", state.preview_pages_port);
  auto response = web_server::json_response(200, json::to_compact(body));
  response.set_header("Cache-Control", "no-store");
  co_return response;
}

}  // namespace qb::server::preview
