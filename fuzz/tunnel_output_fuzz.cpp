// The output lines of the tunnel programs (localtunnel, Tailscale Funnel) and the configured
// Cloudflare host name: whatever the line, a URL read from it is a piece of the line that starts
// with its scheme and holds no white space, and the readers never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tunnels/provider_urls.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

void check_piece(std::string_view line, const std::optional<std::string>& url,
                 std::string_view what) {
  if (!url) return;
  fuzz::check(line.find(*url) != std::string_view::npos, what);
  fuzz::check(url->starts_with("https://") || url->starts_with("http://"), what);
  fuzz::check(url->find_first_of(" \t\r\n") == std::string::npos, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  check_piece(line, tunnels::localtunnel_url(line), "localtunnel URL outside its line");
  const auto public_url = tunnels::tailscale_public_url(line);
  check_piece(line, public_url, "tailnet URL outside its line");
  fuzz::check(!public_url || public_url->starts_with("https://"), "tailnet URL without https");
  check_piece(line, tunnels::tailscale_approval_url(line), "approval URL outside its line");
  const std::string cloudflare = tunnels::cloudflare_public_url(line);
  fuzz::check(cloudflare.starts_with("https://"), "cloudflare URL without https");
  fuzz::check(line.ends_with(std::string_view(cloudflare).substr(8)), "cloudflare host changed");
  return 0;
}
