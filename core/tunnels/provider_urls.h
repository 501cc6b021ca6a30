#pragma once

// The public URLs of the tunnel providers: the Cloudflare URL built from the configured host
// name, and the URLs read from the output lines of the localtunnel client and of Tailscale
// Funnel (its public URL and the link at which the user approves Funnel).

#include <optional>
#include <string>
#include <string_view>

namespace qb::tunnels {

// "https://" in front of the host name without its leading "https://" and "http://" (each
// repeated any number of times); a path or trailing slash stays.
std::string cloudflare_public_url(std::string_view hostname);

// The first URL of the line (https first, then http) that names the localtunnel service, without
// trailing "." and ","; the URL ends at the first Unicode white space.
std::optional<std::string> localtunnel_url(std::string_view line);

// The line's first https URL (without trailing ")", "," and ".") when its host is in a tailnet,
// and when it is the Funnel approval link of the Tailscale login service.
std::optional<std::string> tailscale_public_url(std::string_view line);
std::optional<std::string> tailscale_approval_url(std::string_view line);

}  // namespace qb::tunnels
