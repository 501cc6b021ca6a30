#include "desktop/shell/navigation.h"

#include <algorithm>
#include <array>

namespace qb::desktop::shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The scheme of `url` in lower case, or empty when it has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto scheme = url.substr(0, colon);
  const bool valid = std::ranges::all_of(scheme, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
  return valid ? lower(scheme) : std::string{};
}

// A host as an address names it: a bracketed IPv6 address, or a name of the characters a URL
// allows there.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::ranges::all_of(host.substr(1, host.size() - 2), [](unsigned char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
             c == ':' || c == '.';
    });
  }
  return std::ranges::all_of(host, [](unsigned char c) {
    return c > 0x20 && c != 0x7f &&
           std::string_view(":[]@<>\"^`{|}/?#\\").find(static_cast<char>(c)) ==
               std::string_view::npos;
  });
}

}  // namespace

std::string origin_of(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // The port follows the last colon, unless that colon sits inside an IPv6 address.
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!valid_host(host)) return {};
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return {};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const std::string_view default_port = scheme == "http" ? "80" : "443";
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty() && port != default_port) origin += ":" + std::string(port);
  return origin;
}

Navigation decide_navigation(std::string_view page_origin, std::string_view target,
                             bool new_window) {
  if (!new_window) {
    if (target == "about:blank" || target == "about:srcdoc") return Navigation::Follow;
    const std::string origin = origin_of(target);
    if (!origin.empty() && origin == origin_of(page_origin)) return Navigation::Follow;
  }
  static constexpr std::array<std::string_view, 4> kSystemSchemes{"http", "https", "mailto", "tel"};
  const std::string scheme = scheme_of(target);
  if (std::ranges::find(kSystemSchemes, scheme) == kSystemSchemes.end()) return Navigation::Refuse;
  if ((scheme == "http" || scheme == "https") && origin_of(target).empty())
    return Navigation::Refuse;
  return Navigation::OpenWithSystem;
}

std::string without_fragment(std::string_view url) {
  return std::string(url.substr(0, url.find('#')));
}

std::string menu_label(std::string_view model_label) {
  std::string out;
  out.reserve(model_label.size());
  for (std::size_t i = 0; i < model_label.size(); ++i) {
    out += model_label[i];
    if (model_label[i] == '&' && i + 1 < model_label.size() && model_label[i + 1] == '&') ++i;
  }
  return out;
}

}  // namespace qb::desktop::shell
