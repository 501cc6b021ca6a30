/*
 * Masks in one pass per key. Each pass searches a lowered copy of the text, finds the extent of
 * the value behind a whole-word key, and rebuilds the text with that value replaced; the next key
 * then works on the result. So a text with several keys is masked step by step, and a part already
 * masked can be read again by a later pass.
 */
#include "core/startkit/redact.h"

#include <optional>
#include <utility>

#include "core/text/unicode.h"

namespace qb::startkit {

namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// [start, end) of the value that follows the key occurrence ending at `e`, or none.
std::optional<std::pair<std::size_t, std::size_t>> value_after(std::string_view text,
                                                               std::size_t e) {
  const std::size_t n = text.size();
  std::size_t m = e;
  // In JSON such as "api_key":"k-1" the key's own closing quote stands before the colon.
  if (m < n && (text[m] == '"' || text[m] == '\'')) ++m;
  std::size_t q = m;
  while (q < n && ascii_space(text[q])) ++q;
  if (q >= n) return std::nullopt;
  std::size_t start = 0;
  if (text[q] == ':' || text[q] == '=') {
    start = q + 1;
    while (start < n && ascii_space(text[start])) ++start;
    if (start >= n) return std::nullopt;
  } else if (q > m) {
    // White space alone separates too: in "the secret word" the value is "word".
    start = q;
  } else {
    return std::nullopt;
  }
  if (text[start] == '"' || text[start] == '\'') {
    const char quote = text[start];
    const std::size_t from = start + 1;
    std::size_t to = text.find(quote, from);
    if (to == std::string_view::npos) to = n;
    if (to == from) return std::nullopt;
    return std::pair{from, to};
  }
  std::size_t to = start;
  while (to < n && !ascii_space(text[to]) && text[to] != '&' && text[to] != ',' && text[to] != ';')
    ++to;
  if (to == start) return std::nullopt;
  return std::pair{start, to};
}

std::string redact_key(std::string_view text, std::string_view key) {
  const std::string lower_key = text::ascii_lower(key);
  // Offsets found here are used to slice the original text, so lowering must keep the byte length.
  const std::string lower = text::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  for (std::size_t s = lower.find(lower_key, p); s != std::string::npos;
       s = lower.find(lower_key, p)) {
    const std::size_t e = s + lower_key.size();
    const bool inside_word =
        (s > 0 && word_byte(text[s - 1])) || (e < text.size() && word_byte(text[e]));
    auto value = inside_word ? std::nullopt : value_after(text, e);
    if (!value) {
      out.append(text.substr(p, e - p));
      // Moving past the key guarantees progress even when nothing was masked.
      p = e;
      continue;
    }
    out.append(text.substr(p, value->first - p));
    out.append("***");
    p = value->second;
  }
  out.append(text.substr(p));
  return out;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& keys) {
  std::string current(text);
  for (const auto& raw : keys) {
    const std::string_view key = text::trim_unicode_whitespace(raw);
    // An empty key could match without advancing p, and the loop in redact_key might then never
    // end.
    if (key.empty()) continue;
    current = redact_key(current, key);
  }
  return current;
}

}  // namespace qb::startkit
