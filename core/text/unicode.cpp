/*
 * Classifies, trims, converts and quotes UTF-8 text that may be ill-formed. Most functions walk
 * the text with decode, which reports a character or a bad prefix together with its length. That
 * length is at least 1, so each step moves forward and bad bytes cannot stall a loop. What happens
 * to bad bytes differs by function: they are kept, replaced, escaped or make the check fail.
 */
#include "core/text/unicode.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>

#include <fmt/format.h>

namespace qb::text {
namespace {

// The default value is the answer for a byte that cannot start a sequence: skip one byte, not ok.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;  // the whole sequence, or the maximal ill-formed prefix (at least 1)
  bool ok = false;
};

// Decodes the sequence at `pos` by the well-formed byte sequences table of Unicode (no overlong
// forms, no surrogates, nothing above U+10FFFF).
Decoded decode(std::string_view s, std::size_t pos) {
  // `pos` must be below s.size(); the callers' loop conditions see to that.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // The bounds lo and hi apply to the second byte only; later bytes may be anything from 0x80 to
  // 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would encode a value under 0x800, which is overlong; after
    // ED, one above 9F would reach the surrogates from U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end is one unit: "\xE2\x82" gives length 2.
    if (pos + i >= s.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not consumed, so in "\xE2" followed by "A" the "A" is decoded on its
    // own next.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0, i, false};
    // E2 84 AA builds up as 0x2, 0x84 and then 0x212A.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Length of the white-space character that starts at `pos`, or 0.
std::size_t space_at_front(std::string_view s, std::size_t pos) {
  const Decoded d = decode(s, pos);
  return d.ok && is_unicode_whitespace(d.cp) ? d.len : 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t space_at_back(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {  // White_Space lies below U+10000
    const Decoded d = decode(s, end - len);
    // The length must match exactly, so that the character ends at `end`. For C2 A0, length 1
    // fails on the lone A0 and length 2 finds U+00A0.
    if (d.ok && d.len == len) return is_unicode_whitespace(d.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_at_front(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_at_back(text, end);
    // The second test keeps `end` from passing `begin`, which would make the length below wrap
    // around.
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// Requires `pos` within the text. A bad prefix comes back as U+FFFD with its own length, so a
// caller can step over it.
Scalar scalar_at(std::string_view text, std::size_t pos) {
  const Decoded d = decode(text, pos);
  return {d.ok ? d.cp : U'\uFFFD', d.len};
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // glibc's C.UTF-8 carries the Unicode character classes.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The locale is created once and kept; if that fails, no character outside ASCII counts as
  // alphanumeric.
  return utf8 != static_cast<locale_t>(0) && ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (d.ok && is_unicode_whitespace(d.cp)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space disappears: " a \t b " becomes "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text, pos, d.len);
    }
    pos += d.len;
  }
  return out;
}

// A bad prefix counts as one character. For "é€x" and a count of 2 the result is 2 + 3 = 5; a
// count past the end gives the whole size.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += decode(text, pos).len;
  return pos;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Plain ASCII bytes skip the full decoder.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode(bytes, pos);
    if (!d.ok) return false;
    pos += d.len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.ok) {
      out.append(bytes.substr(pos, d.len));
    } else {
      // One U+FFFD stands for a whole bad prefix, not for each of its bytes.
      out.append("\xEF\xBF\xBD");
    }
    pos += d.len;
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_for_ascii_match(std::string_view text) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The Kelvin sign lower-cases to an ASCII 'k'. Three bytes become one, so offsets in the
    // result do not fit the input. Near the end substr is merely shorter and compares unequal.
    if (text.substr(i, kKelvin.size()) == kKelvin) {
      out.push_back('k');
      i += kKelvin.size();
      continue;
    }
    const char c = text[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Besides a to z, this maps the characters whose upper case consists of ASCII letters, such as
// sharp s to "SS". Everything else, bad bytes included, is copied as it stands.
std::string upper_for_ascii_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    std::string_view mapped;
    // A bad prefix is switched on as 0, which matches no case.
    switch (d.ok ? d.cp : 0) {
      case 0x0131:
        mapped = "I";
        break;  // dotless i
      case 0x017F:
        mapped = "S";
        break;  // long s
      case 0x00DF:
        mapped = "SS";
        break;  // sharp s
      case 0xFB00:
        mapped = "FF";
        break;
      case 0xFB01:
        mapped = "FI";
        break;
      case 0xFB02:
        mapped = "FL";
        break;
      case 0xFB03:
        mapped = "FFI";
        break;
      case 0xFB04:
        mapped = "FFL";
        break;
      case 0xFB05:
      case 0xFB06:
        mapped = "ST";
        break;
      default:
        break;
    }
    if (!mapped.empty()) {
      out += mapped;
    } else if (d.ok && d.cp >= 'a' && d.cp <= 'z') {
      out.push_back(static_cast<char>(d.cp - 'a' + 'A'));
    } else {
      out.append(text, pos, d.len);
    }
    pos += d.len;
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    // The range from 0x7F covers DEL and the C1 controls. A stray byte such as 0x85 is ill-formed
    // and does not count.
    if (d.ok && (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
    pos += d.len;
  }
  return false;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (!d.ok) {
      for (std::size_t i = 0; i < d.len; ++i) {
        // Bad bytes are shown one by one, so 0xFF appears as \xff and none is lost.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      }
    } else if (d.cp == '"') {
      out += "\\\"";
    } else if (d.cp == '\\') {
      out += "\\\\";
    } else if (d.cp == '\n') {
      out += "\\n";
    } else if (d.cp == '\r') {
      out += "\\r";
    } else if (d.cp == '\t') {
      out += "\\t";
    } else if (d.cp == 0) {
      out += "\\0";
    } else if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
    } else {
      out.append(text.substr(pos, d.len));
    }
    pos += d.len;
  }
  out += '"';
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  // The search resumes after the match in the input, so inserted text is not searched again:
  // replacing "a" by "aa" in "aba" gives "aabaa".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// `c` should be a Unicode scalar value; surrogates and values above U+10FFFF are not filtered out
// here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace qb::text
