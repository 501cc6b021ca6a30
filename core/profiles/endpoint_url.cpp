#include "core/profiles/endpoint_url.h"

namespace qb::profiles::endpoint_url {
namespace {

// "v" + digits, optionally followed by "beta" or "alpha".
bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment[0] != 'v') return false;
  std::size_t i = 1;
  while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
  if (i == 1) return false;
  std::string_view rest = segment.substr(i);
  return rest.empty() || rest == "beta" || rest == "alpha";
}

}  // namespace

std::string build_endpoint_url(std::string_view base_url, std::string_view path,
                               bool append_v1_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base_url);
  if (append_v1_path) {
    std::size_t slash = base_url.rfind('/');
    std::string_view segment =
        slash == std::string_view::npos ? base_url : base_url.substr(slash + 1);
    if (!is_version_segment(segment)) url += "/v1";
  }
  url += '/';
  url += path;
  return url;
}

}  // namespace qb::profiles::endpoint_url
