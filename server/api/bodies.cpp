/*
 * Decides whether a request can carry a JSON body, words the refusals and turns query text into
 * typed values. The header's decode_json_body calls refuse_json_request first, so the content type
 * is judged before the size and both before any parsing; a failed read then goes to body_refusal.
 * Its decode_query picks the read_query_value overload by the member's type and hands the reason
 * for a failure to query_refusal.
 */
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
  // Looks at the whole value, parameters included: a control or non-ASCII byte after the ";"
  // refuses it too, though the parameters are otherwise ignored.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Without a ";" find gives npos and substr keeps everything. "Application/JSON; charset=utf-8"
  // leaves "Application/JSON", which passes because both halves are compared in lower case.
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
  // The size test asks for something before the suffix: "+json" has 5 characters and is refused,
  // "a+json" has 6 and passes.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

}  // namespace

namespace detail {

std::optional<RequestRejection> refuse_json_request(const web_server::Request& request) {
  auto type = request.header("content-type");
  if (!type || !is_json_media_type(*type)) {
    return RequestRejection{415, std::string(kContentTypeText)};
  }
  // A body of exactly 2097152 bytes still passes.
  if (request.body.size() > kJsonBodyLimit)
    return RequestRejection{413, std::string(kTooLargeText)};
  return std::nullopt;
}

RequestRejection body_refusal(json::TracedReadError error) {
  if (error.stage == json::ReadStage::Record) {
    return RequestRejection{422, std::string(kRecordPrefix) + error.error.text};
  }
  return RequestRejection{400, std::string(kParsePrefix) + error.error.text};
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
  // Writing the text as a JSON string quotes and escapes it, so the value 1 is reported as "1" in
  // quotes.
  error = "invalid value: string " + json::to_compact(json::Json(text)) +
          ", expected `true` or `false`";
  return false;
}

bool read_query_value(const std::string& text, std::uint64_t& out, std::string& error) {
  std::string_view digits = text;
  // An unescaped "+5" arrives decoded as " 5": both stand for the sign.
  if (digits.starts_with('+') || digits.starts_with(' ')) digits.remove_prefix(1);
  // Only one sign was removed, so a lone "+" is empty here and "++5" fails at its second sign.
  bool ok = !digits.empty();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 the digit 5 gives the largest u64 and passes; for the digit 6 the bound
    // drops to 1844674407370955160 and the number is refused.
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
  // Reading through UniqueKeysJson is what refuses a repeated key; the plain value is then moved
  // out of it.
  auto value = decode_json_body<json::UniqueKeysJson>(request);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(value->value);
}

}  // namespace qb::server::api
