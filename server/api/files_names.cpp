/*
 * Turns names, URIs and media types into one uniform shape with string operations and two constant
 * tables. A name taken from a URI is percent-decoded first and then sanitised just like a name
 * given directly. Media types are normalised before they are compared, so the generic check and
 * the allow-list both ignore case, parameters and outer whitespace. Nothing here keeps mutable
 * state, so the functions may be called in any order.
 */
#include "server/api/files_names.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/config/paths.h"
#include "core/http/url.h"
#include "core/text/unicode.h"

namespace qb::server::api::files {

namespace {

// Counted in Unicode scalar values, not bytes: 160 two-byte letters are kept whole and give a
// 320-byte name.
constexpr std::size_t kMaxNameChars = 160;

constexpr std::string_view kText = "text/plain; charset=utf-8";

// Key -> content type; keys are lower case and matched exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 88> kGuesses{{
    {"c", kText},
    {"h", kText},
    {"cs", kText},
    {"go", kText},
    {"kt", kText},
    {"py", kText},
    {"rb", kText},
    {"rs", kText},
    {"sh", kText},
    {"cfg", kText},
    {"cpp", kText},
    {"env", kText},
    {"hpp", kText},
    {"ini", kText},
    {"kts", kText},
    {"log", kText},
    {"php", kText},
    {"sql", kText},
    {"txt", kText},
    {"zsh", kText},
    {"bash", kText},
    {"conf", kText},
    {"fish", kText},
    {"java", kText},
    {"less", kText},
    {"lock", kText},
    {"sass", kText},
    {"scss", kText},
    {"swift", kText},
    {"notice", kText},
    {"readme", kText},
    {"license", kText},
    {"makefile", kText},
    {"gitignore", kText},
    {"dockerfile", kText},
    {"dockerignore", kText},
    {"editorconfig", kText},
    {"md", "text/markdown; charset=utf-8"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript"},
    {"jsx", "application/javascript"},
    {"ts", "application/typescript"},
    {"tsx", "application/typescript"},
    {"json", "application/json"},
    {"jsonl", "application/x-ndjson"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"toml", "application/toml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"pages", "application/vnd.apple.pages"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"key", "application/vnd.apple.keynote"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"numbers", "application/vnd.apple.numbers"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
}};

// Compared as whole strings with a normalised type, so an entry must be lower case and carry no
// parameters. Types under image/ and text/ are absent because is_allowed_upload_type accepts them
// by prefix. The size is written out and has to grow with the list.
constexpr std::array<std::string_view, 31> kAllowedApplicationTypes{
    "application/pdf",
    "application/msword",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/rtf",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.apple.pages",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.apple.keynote",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.apple.numbers",
    "application/json",
    "application/x-ndjson",
    "application/xml",
    "application/yaml",
    "application/x-yaml",
    "application/toml",
    "application/javascript",
    "application/x-javascript",
    "application/typescript",
    "application/zip",
    "application/x-zip-compressed",
    "application/x-tar",
    "application/gzip",
    "application/x-gzip",
    "application/x-7z-compressed",
    "application/vnd.rar",
    "application/x-rar-compressed",
};

// Takes a decoded scalar, not a byte: the values 0x80 to 0x9F also occur as continuation bytes
// inside ordinary UTF-8 letters.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::filesystem::path upload_cache_dir() {
  return config::data_dir() / ".cache" / "web-uploads";
}

// The order of the steps matters: last segment, outer whitespace, outer dots, then replacement and
// length limit. " .env" loses its space first and only then its dot, giving "env"; stripping dots
// first would stop at the space.
std::string sanitize_file_name(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  name = text::trim_unicode_whitespace(name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);

  std::string out;
  std::size_t pos = 0;
  // pos moves in bytes while count moves in scalars, so the limit cannot split a multi-byte
  // character.
  for (std::size_t count = 0; pos < name.size() && count < kMaxNameChars; ++count) {
    const auto scalar = text::scalar_at(name, pos);
    const char32_t c = scalar.value;
    // One scalar gives one '_' whatever its length, so the two bytes of U+0085 become a single
    // underscore.
    if (is_control(c) || c == U'/' || c == U':' || c == U'\\')
      out += '_';
    else
      out.append(name.substr(pos, scalar.length));
    pos += scalar.length;
  }
  if (out.empty()) return "attachment";
  return out;
}

// All or nothing: "%C3%A9%FF" would decode to a valid letter followed by a stray byte, so the
// whole input comes back with its escapes untouched.
std::string percent_decode(std::string_view text) {
  std::string out = http::detail::percent_decode(text);
  if (!text::is_valid_utf8(out)) return std::string(text);
  return out;
}

std::string percent_encode_uri_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test below 0x20 and
    // index kHex out of range; the cast prevents that.
    const auto byte = static_cast<unsigned char>(ch);
    // '%' itself has to be escaped, or a literal "%41" in a path would decode to "A". It is byte
    // 0x25, so its halves 2 and 5 give "%25".
    if (ch == '%' || ch == '#' || ch == '?' || byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string file_name_from_uri(std::string_view uri) {
  // Cutting before decoding keeps an escaped "%23" or "%3F" as part of the name.
  if (const auto cut = uri.find_first_of("#?"); cut != std::string_view::npos)
    uri = uri.substr(0, cut);
  // Segments are split after decoding, so "a%2Fb" yields "b". The string must outlive rest and
  // segment, which are views into it.
  const std::string decoded = percent_decode(uri);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto cut = rest.find_last_of("/\\");
    const std::string_view segment = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (!segment.empty()) return sanitize_file_name(segment);
    if (cut == std::string_view::npos) break;
    // Drops the trailing separator and looks again: "/a/b/" first gives an empty segment, then
    // "b".
    rest = rest.substr(0, cut);
  }
  return "download";
}

std::string normalize_mime(std::string_view text) {
  if (const auto cut = text.find(';'); cut != std::string_view::npos) text = text.substr(0, cut);
  return text::ascii_lower(text::trim_unicode_whitespace(text));
}

bool is_generic_mime(std::string_view text) {
  const std::string mime = normalize_mime(text);
  return mime == "application/octet-stream" || mime == "binary/octet-stream";
}

std::optional<std::string> guess_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  // Without a dot the whole name is the key, so "Makefile" is found as "makefile";
  // "archive.tar.gz" is looked up as "gz". A name ending in a dot leaves an empty key and has no
  // type.
  const std::string key =
      text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (key.empty()) return std::nullopt;
  for (const auto& [k, type] : kGuesses)
    if (k == key) return std::string(type);
  return std::nullopt;
}

bool is_allowed_upload_type(std::string_view content_type) {
  const std::string mime = normalize_mime(content_type);
  if (mime.empty()) return false;
  // The slash is part of the prefix, so a bare "image" is not accepted.
  if (mime.starts_with("image/") || mime.starts_with("text/")) return true;
  return std::ranges::find(kAllowedApplicationTypes, mime) != kAllowedApplicationTypes.end();
}

bool is_visible_ascii_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace qb::server::api::files
