#include "server/api/bodies.h"

#include <cctype>
#include <limits>

namespace qb::server::api {

namespace {

constexpr std::string_view kContentTypeText =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kTooLargeText =
    "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kRecordPrefix =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// application/json or application/<anything>+json, parameters ignored.
bool is_json_media_type(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view essence = trim(value.substr(0, value.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : type) {
    if (!is_token_char(c)) return false;
  }
  for (char c : subtype) {
    if (!is_token_char(c)) return false;
  }
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past a string, number or literal that starts at `i`.
std::size_t skip_scalar(std::string_view text, std::size_t i) {
  if (text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !is_ws(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
         text[i] != ':') {
    ++i;
  }
  return i;
}

// The offset just past the value that starts at `i`.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (text[i] != '{' && text[i] != '[') return skip_scalar(text, i);
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = skip_scalar(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return text.size();
}

// The offset just past node `target` of a well-formed text: the nodes stand in document order
// (containers, member keys and values alike), so the n-th value start is node n.
std::size_t node_end(std::string_view text, std::uint32_t target) {
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_ws(c) || c == ',' || c == ':' || c == ']' || c == '}') {
      ++i;
      continue;
    }
    if (count == target) return skip_value(text, i);
    ++count;
    i = (c == '{' || c == '[') ? i + 1 : skip_scalar(text, i);
  }
  return text.size();
}

std::string path_text(const std::vector<json::detail::PathStep>& trail) {
  std::string out;
  for (const auto& step : trail) {
    if (step.element) {
      out += "[" + std::to_string(step.index) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<RequestRejection> refuse_json_request(const web_server::Request& request) {
  auto type = request.header("content-type");
  if (!type || !is_json_media_type(*type)) {
    return RequestRejection{415, std::string(kContentTypeText)};
  }
  if (request.body.size() > kJsonBodyLimit)
    return RequestRejection{413, std::string(kTooLargeText)};
  return std::nullopt;
}

std::optional<RequestRejection> parse_json_body(std::string_view body, json::detail::Doc& doc) {
  json::ReadError error;
  if (!json::detail::parse_document(body, doc, nullptr, error)) {
    return RequestRejection{400, std::string(kParsePrefix) + error.text};
  }
  return std::nullopt;
}

std::optional<RequestRejection> refuse_trailing(const json::detail::Doc& doc) {
  if (auto trailing = json::detail::trailing_error(doc)) {
    return RequestRejection{400, std::string(kParsePrefix) + trailing->text};
  }
  return std::nullopt;
}

RequestRejection record_refusal(const json::detail::Doc& doc,
                                const std::vector<json::detail::PathStep>& trail,
                                std::string message) {
  std::string path = path_text(trail);
  std::uint32_t node = trail.empty() ? 0 : trail.back().node;
  std::string detail = path.empty() ? std::move(message) : path + ": " + message;
  auto positioned =
      json::detail::positioned(std::move(detail), doc.text, node_end(doc.text, node), false);
  return RequestRejection{422, std::string(kRecordPrefix) + positioned.text};
}

RequestRejection query_refusal(std::string detail) {
  return RequestRejection{400, std::string(kQueryPrefix) + detail};
}

bool read_query_value(const std::string& text, std::string& out, std::string& /*error*/) {
  out = text;
  return true;
}

bool read_query_value(const std::string& text, bool& out, std::string& error) {
  if (text == "true" || text == "false") {
    out = text == "true";
    return true;
  }
  error = "invalid value: string " + json::to_compact(json::Json(text)) +
          ", expected `true` or `false`";
  return false;
}

bool read_query_value(const std::string& text, std::uint64_t& out, std::string& error) {
  std::string_view digits = text;
  // An unescaped "+5" arrives decoded as " 5": both stand for the sign.
  if (digits.starts_with('+') || digits.starts_with(' ')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + d;
  }
  if (!ok) {
    error = "invalid value: string " + json::to_compact(json::Json(text)) + ", expected u64";
    return false;
  }
  out = value;
  return true;
}

}  // namespace detail

std::expected<json::Json, RequestRejection> decode_json_value(const web_server::Request& request) {
  if (auto refused = detail::refuse_json_request(request)) return std::unexpected(*refused);
  json::detail::DocLease lease;
  json::detail::Doc& doc = lease.doc();
  if (auto refused = detail::parse_json_body(request.body, doc)) return std::unexpected(*refused);
  if (auto refused = detail::refuse_trailing(doc)) return std::unexpected(*refused);
  return json::detail::to_value(doc, 0);
}

}  // namespace qb::server::api
