#pragma once

// Share links: /qb/preview/s/{share_id} on the preview pages' listener. A visitor without the
// share cookie gets the page that asks for the six-digit access code; the right code sets the
// share cookie, scoped to that link and living until the share expires, and sends the browser
// back to the link, which then shows the preview. Wrong codes spend the share's attempt budget,
// kept by the registry; an empty budget is answered 429 with Retry-After. Only GET, HEAD and the
// code's POST are served.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/previews/store.h"
#include "server/preview/site.h"
#include "server/web_server/http.h"

namespace qb::server::preview {

inline constexpr std::string_view kInvalidCodeText =
    "That access code is incorrect. Check the shared message and try again.";

struct AccessInitial {};
struct AccessInvalid {};
struct AccessThrottled {
  std::uint32_t seconds = 1;
};
using AccessPageMode = std::variant<AccessInitial, AccessInvalid, AccessThrottled>;

// "qb_preview_share_" followed by the share id.
std::string share_cookie_name(std::string_view share_id);

// The whole seconds until `expires_at` seen from `now` (rounded down, at least 1; 1 without an
// expiry).
std::int64_t share_max_age(const std::optional<previews::Instant>& expires_at,
                           previews::Instant now);

// The Set-Cookie value that sets the share cookie (Path limited to the share link).
std::string share_cookie(std::string_view share_id, std::string_view value,
                         const previews::PreviewEntry& entry, previews::Instant now);
// The Set-Cookie value that removes it.
std::string clear_share_cookie(std::string_view share_id);

// Retry-After set to `seconds`, replacing an earlier value.
web_server::Response with_retry_after(web_server::Response response, std::uint32_t seconds);

// The access-code page in `mode` for the share's entry: 200, 401 or 429, with its own nonce.
web_server::Response access_code_page(const previews::PreviewEntry& entry,
                                      const AccessPageMode& mode, previews::Instant now);

// GET /preview/s/{share_id}.
boost::asio::awaitable<web_server::Response> handle_share_page(const PreviewSite& site,
                                                               web_server::Request& request);
// POST /preview/s/{share_id}, an application/x-www-form-urlencoded body with "code".
boost::asio::awaitable<web_server::Response> handle_share_submit(const PreviewSite& site,
                                                                 web_server::Request& request);

}  // namespace qb::server::preview
