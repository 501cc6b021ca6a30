/*
 * Implements the lookups and builders behind the request and answer records. Header lookups go
 * through http::find_header and query lookups through http::form_decode, so decoding rules live in
 * one place. The builders with a body share one helper that sets status, type and text, and the
 * bridge error goes through the JSON one.
 */
#include "server/web_server/http.h"

#include <algorithm>
#include <array>

#include "core/http/form.h"
#include "core/json/json.h"

namespace qb::server::web_server {
namespace {

// Read in both directions, by parse_method and method_text. Method::Other has no row, so both fall
// back for it.
constexpr std::array<std::pair<std::string_view, Method>, 7> kMethods{{
    {"GET", Method::Get},
    {"HEAD", Method::Head},
    {"POST", Method::Post},
    {"PUT", Method::Put},
    {"PATCH", Method::Patch},
    {"DELETE", Method::Delete},
    {"OPTIONS", Method::Options},
}};

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Response with_body(unsigned status, std::string_view content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(content_type)});
  response.body = std::move(body);
  return response;
}

}  // namespace

// The match is case-sensitive: "get" gives Method::Other.
Method parse_method(std::string_view text) {
  for (const auto& [name, method] : kMethods) {
    if (name == text) return method;
  }
  return Method::Other;
}

std::string_view method_text(Method method) {
  for (const auto& [name, m] : kMethods) {
    if (m == method) return name;
  }
  return "OTHER";
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return http::find_header(headers, name);
}

std::vector<std::pair<std::string, std::string>> Request::query_params() const {
  return http::form_decode(query);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  // The decoded list is a temporary that lives until the loop ends, so the value can be moved out
  // of it.
  for (auto& [key, value] : query_params()) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// The view points into params and is valid only while that entry is unchanged. A parameter with an
// empty value looks the same as a missing one.
std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

void Response::set_header(std::string_view name, std::string value) {
  auto it =
      std::ranges::find_if(headers, [&](const http::Header& h) { return iequals(h.name, name); });
  if (it == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
  } else {
    // Only the first match changes, and it keeps the spelling of its name; later duplicates stay.
    it->value = std::move(value);
  }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return http::find_header(headers, name);
}

Response empty_response(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response json_response(unsigned status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

Response bridge_error_response(unsigned status, std::string_view message) {
  // Serializing a JSON value escapes quotes and control characters in the message.
  const json::Json body = {{"error", {{"message", message}, {"type", "quillbay_bridge_error"}}}};
  return json_response(status, json::to_compact(body));
}

Response text_response(unsigned status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace qb::server::web_server
