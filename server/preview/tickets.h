#pragma once

// One-time tickets: how an owner link opened in the system browser becomes an owner session on
// the preview pages' origin. The web UI or the tray asks the daemon for a ticket (with the API
// token) just before it opens a link; the pages listener trades the ticket once for the owner
// session cookie and drops it from the URL with a redirect. A ticket is 64 lower-case hexadecimal
// digits from the secure random source, good for one use within 60 seconds, and compared in
// constant time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/mutex.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::preview {

inline constexpr std::chrono::seconds kTicketLifetime{60};
// Issuing one more forgets the oldest.
inline constexpr std::size_t kMaxTickets = 64;

class TicketStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TicketStore(Clock now = {});

  // A new ticket; none when the random source fails.
  std::optional<std::string> issue() EXCLUDES(mu_);
  // True once for a ticket issued less than kTicketLifetime ago; the ticket is spent either way.
  bool redeem(std::string_view ticket) EXCLUDES(mu_);

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  Clock now_;
  util::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // oldest first
};

// The process-wide tickets.
TicketStore& tickets();

// POST /api/preview/tickets (API token): {"ticket":"<64 hex>","expiresInMs":60000,"origin":
// "http://127.0.0.1:<preview pages port>"} (no origin without a pages listener), no-store.
// 500 with no body when the random source fails.
boost::asio::awaitable<web_server::Response> handle_issue_ticket(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::preview
