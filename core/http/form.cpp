#include "core/http/form.h"

#include "core/http/url.h"
#include "core/text/unicode.h"

namespace qb::http {

namespace {

// Keeps letters, digits and the bytes of `keep`; a space becomes "+" when `space_as_plus`;
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string encode_bytes(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  return encode_bytes(text, "*-._", true);
}

std::string percent_encode(std::string_view text) {
  return encode_bytes(text, "-._~", false);
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

namespace {

std::string decode_component(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return text::to_utf8_lossy(detail::percent_decode(plus_as_space));
}

}  // namespace

FormPairs form_decode(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode_component(piece), std::string{});
    } else {
      out.emplace_back(decode_component(piece.substr(0, eq)),
                       decode_component(piece.substr(eq + 1)));
    }
  }
  return out;
}

const std::string* form_value(const FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace qb::http
