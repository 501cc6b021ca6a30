#pragma once

// The owner's Preview app page: the web UI's index.html with headers for a page that frames
// previews. It may frame itself and, for an owner at this machine, the loopback origins of the
// live server previews; it may never be framed, sends no referrer and runs only its own scripts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::server::preview::pages::iframe {

// The frame-src sources: "'self'", then for a direct loopback request (`loopback_host` is
// "127.0.0.1", "localhost" or "[::1]") "http://<host>:<port>" for each distinct port of
// `ports` in ascending order. File previews have no port.
std::string frame_sources(std::span<const std::optional<std::uint16_t>> ports,
                          std::optional<std::string_view> loopback_host);

// 200 with `html` unchanged and the page's policy; the caller adds "Cache-Control: no-store"
// and its cookies.
web_server::Response app_page_response(std::string html,
                                       std::span<const std::optional<std::uint16_t>> ports,
                                       std::optional<std::string_view> loopback_host);

}  // namespace qb::server::preview::pages::iframe
