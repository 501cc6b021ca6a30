/*
 * Derives the short texts and keys that session listings are built from: titles out of raw chat
 * text, the text inside a JSON message, a default title and a folder key. The functions keep no
 * state and answer bad input with none, 0 or a default word. Cuts are made by character, so no
 * UTF-8 sequence is split.
 */
#include "core/launch_sessions/rules.h"

#include <sys/stat.h>

#include "core/text/unicode.h"

namespace qb::launch_sessions {

namespace {

// The view points into `array`, which must outlive it. Elements are tried in order and "text"
// before "data" within one, so [{"data":"d"},{"text":"t"}] gives "d".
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
  std::string joined = text::collapse_unicode_whitespace(text::to_utf8_lossy(raw));
  if (joined.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(joined);
  // Tested after trimming and lowering, so leading blanks or capitals do not hide a tag.
  for (std::string_view tag : {"<command-name>", "<local-command", "<system-reminder"}) {
    if (lower.starts_with(tag)) return std::nullopt;
  }
  joined.resize(text::utf8_prefix_bytes(joined, 72));
  return joined;
}

std::optional<std::string_view> message_text(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto content = message.find("content");
  if (content != message.end()) {
    if (content->is_string()) return content->get_ref<const std::string&>();
    // A "content" that is no array, or has no usable element, falls through to "parts".
    if (auto found = first_text_in(*content)) return found;
  }
  auto parts = message.find("parts");
  if (parts != message.end()) return first_text_in(*parts);
  return std::nullopt;
}

std::uint64_t modified_secs(const std::filesystem::path& file) {
  struct stat st {};
  // A negative time would wrap to a huge unsigned value, so it becomes 0.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string short_id(std::string_view session_id) {
  return std::string(session_id.substr(0, text::utf8_prefix_bytes(session_id, 8)));
}

std::string fallback_title(const std::filesystem::path& workspace, std::string_view session_id) {
  // The last component as a path's component list gives it: trailing separators and "."
  // components do not count; a root or ".." is no name.
  std::string name;
  // "/src/web/" yields "/", "src", "web" and an empty part; the last non-skipped one, "web",
  // stays.
  for (const auto& part : workspace) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    name = s;
    // Clearing instead of skipping makes "/src/.." end without a name rather than with "src".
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
    const auto [cp, len] = text::scalar_at(text, pos);
    if (text::is_unicode_alphanumeric(cp)) {
      key.append(text, pos, len);
    } else {
      // One "-" per character, not per byte, and runs are not merged: "C:\Users" becomes
      // "C--Users".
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
