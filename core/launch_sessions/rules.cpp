#include "core/launch_sessions/rules.h"

#include <sys/stat.h>

#include <locale.h>
#include <clocale>
#include <cwctype>

#include "core/text/unicode.h"

namespace qb::launch_sessions {

namespace {

// One scalar value decoded from the front of `text` and the bytes it took. A byte that does not
// start a well-formed sequence decodes as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (text.size() < len || !text::is_valid_utf8(text.substr(0, len))) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, len};
}

// The byte length of the first `count` scalar values of valid UTF-8 `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos += decode(text.substr(pos)).second;
  return pos;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // glibc's C.UTF-8 carries the Unicode character classes.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

std::optional<std::string_view> first_text_in(const json::Json& array) {
  if (!array.is_array()) return std::nullopt;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    for (const char* key : {"text", "data"}) {
      auto it = element.find(key);
      if (it != element.end() && it->is_string()) return it->get_ref<const std::string&>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session_title(std::string_view raw) {
  const std::string text = text::to_utf8_lossy(raw);
  std::string joined;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode(std::string_view(text).substr(pos));
    if (text::is_unicode_whitespace(cp)) {
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      joined.append(text, pos, len);
    }
    pos += len;
  }
  if (joined.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(joined);
  for (std::string_view tag : {"<command-name>", "<local-command", "<system-reminder"}) {
    if (lower.starts_with(tag)) return std::nullopt;
  }
  joined.resize(prefix_bytes(joined, 72));
  return joined;
}

std::optional<std::string_view> message_text(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto content = message.find("content");
  if (content != message.end()) {
    if (content->is_string()) return content->get_ref<const std::string&>();
    if (auto found = first_text_in(*content)) return found;
  }
  auto parts = message.find("parts");
  if (parts != message.end()) return first_text_in(*parts);
  return std::nullopt;
}

std::uint64_t modified_secs(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string short_id(std::string_view session_id) {
  return std::string(session_id.substr(0, prefix_bytes(session_id, 8)));
}

std::string fallback_title(const std::filesystem::path& workspace, std::string_view session_id) {
  // The last component as a path's component list gives it: trailing separators and "."
  // components do not count; a root or ".." is no name.
  std::string name;
  for (const auto& part : workspace) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    name = s;
    if (part == workspace.root_name() || part == workspace.root_directory() || s == "..") {
      name.clear();
    }
  }
  if (name.empty() || !text::is_valid_utf8(name)) name = "Session";
  return name + " " + short_id(session_id);
}

std::string project_key(const std::filesystem::path& workspace) {
  const std::string text = text::path_display(workspace);
  std::string key;
  key.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode(std::string_view(text).substr(pos));
    if (is_alphanumeric(cp)) {
      key.append(text, pos, len);
    } else {
      key.push_back('-');
    }
    pos += len;
  }
  return key;
}

void workspace_texts(std::span<const std::filesystem::path> workspaces,
                     std::unordered_set<std::string>& set) {
  for (const auto& w : workspaces) set.insert(text::path_display(w));
}

}  // namespace qb::launch_sessions
