#pragma once

// Endpoint URLs of model providers: a base URL joined with an API path.

#include <string>
#include <string_view>

namespace qb::profiles::endpoint_url {

// Joins base and path with one "/" (trailing "/" of the base and leading "/" of the path
// dropped). With `append_v1_path`, "/v1" is inserted unless the base's last segment is a
// version segment ("v" + digits, optionally followed by "beta" or "alpha").
std::string build_endpoint_url(std::string_view base_url, std::string_view path,
                               bool append_v1_path);

}  // namespace qb::profiles::endpoint_url
