/*
 * Works out where the program keeps its data and decides whether two paths mean the same place.
 * home_dir feeds expand_tilde, both feed data_dir, and the fixed entries are joined onto that
 * result on each call, so a changed environment moves them together. Comparison goes from cheap to
 * costly: identical text, then components, then canonical forms that need the file system.
 */
#include "core/config/paths.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/platform/files.h"
#include "core/text/unicode.h"

namespace qb::config {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

struct Components {
  bool rooted = false;
  // Views into the text given to split_components, which must outlive them.
  std::vector<std::string_view> parts;
};

Components split_components(const std::string& text) {
  Components out;
  std::string_view s = text;
  std::size_t pos = 0;
  if (!s.empty() && s.front() == '/') {
    out.rooted = true;
    pos = 1;
  }
  bool first = true;
  // The bound includes s.size(), where the piece after a trailing slash is empty and gets dropped.
  // "/a/./b/" gives rooted with a and b; "./a" keeps its dot and so differs from "a".
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string_view::npos) next = s.size();
    std::string_view part = s.substr(pos, next - pos);
    // "." counts only as the leading component of a relative path.
    if (!part.empty() && (part != "." || (first && !out.rooted))) out.parts.push_back(part);
    if (!part.empty()) first = false;
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::filesystem::path home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = env_text(name)) {
      std::filesystem::path home = std::move(*value);
      if (home.is_absolute()) return home;
    }
  }
  auto from_passwd = platform::home_dir_from_passwd();
  if (from_passwd && from_passwd->is_absolute()) return *from_passwd;
  return {};
}

std::filesystem::path expand_tilde(std::string_view text) {
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) return home_dir() / std::filesystem::path(text.substr(2));
  return std::filesystem::path(text);
}

std::filesystem::path data_dir() {
  if (auto value = env_text("QUILLBAY_DATA_DIR")) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*value);
    if (!trimmed.empty()) {
      std::filesystem::path dir = expand_tilde(trimmed);
      // With no home directory known, "~/data" expands to the relative "data" and is refused here.
      if (dir.is_absolute()) return dir;
    }
  }
  std::filesystem::path home = home_dir();
  if (home.empty()) home = "/";
  return home / ".quillbay";
}

std::filesystem::path settings_path() {
  return data_dir() / "settings.json";
}

std::filesystem::path workspaces_dir() {
  return data_dir() / "workspaces";
}

std::filesystem::path state_file_path(std::string_view file_name) {
  // file_name must be relative, as joining an absolute path discards everything to its left.
  return data_dir() / "state" / std::filesystem::path(file_name);
}

bool components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  const Components ca = split_components(a.native());
  const Components cb = split_components(b.native());
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (components_equal(a, b)) return true;
  auto ca = platform::canonical_path(a);
  // A path that cannot be resolved leaves the component comparison above, which found a
  // difference, as the answer.
  if (!ca) return false;
  auto cb = platform::canonical_path(b);
  if (!cb) return false;
  return components_equal(*ca, *cb);
}

bool path_matches(std::string_view text, const std::filesystem::path& path) {
  return paths_equal(expand_tilde(text::trim_unicode_whitespace(text)), path);
}

}  // namespace qb::config
