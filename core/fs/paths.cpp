#include "core/fs/paths.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace qb::fs::paths {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The names of `text` between separators, empty ones left out.
std::vector<std::string_view> names_of(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) names.push_back(text.substr(start, i - start));
  }
  return names;
}

// `names` holds views into the text given to components_of, which must outlive this value.
struct Components {
  std::string prefix;
  bool root = false;
  std::vector<std::string_view> names;

  bool operator==(const Components&) const = default;
};

Components components_of(std::string_view path) {
  Components out;
  std::string_view rest = path;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    out.prefix =
        std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])))) + ":";
    rest.remove_prefix(2);
  } else if (rest.size() > 2 && is_separator(rest[0]) && is_separator(rest[1]) &&
             !is_separator(rest[2])) {
    // A share: the server and share names form the prefix.
    out.prefix = "\\\\";
    std::size_t taken = 0;
    std::size_t i = 2;
    while (taken < 2 && i < rest.size()) {
      const std::size_t start = i;
      while (i < rest.size() && !is_separator(rest[i])) ++i;
      out.prefix.append(rest.substr(start, i - start));
      if (++taken < 2) out.prefix.push_back('\\');
      while (i < rest.size() && is_separator(rest[i])) ++i;
    }
    rest.remove_prefix(std::min(i, rest.size()));
    // The loop above has consumed the separators after the share name, so the root is set here:
    // \\srv\share\x gives the prefix \\srv\share and the name x.
    out.root = true;
  }
  if (!out.root) out.root = !rest.empty() && is_separator(rest.front());
  const bool relative = out.prefix.empty() && !out.root;
  for (const auto name : names_of(rest)) {
    // Drops "." except at the start of a relative path: a/./b equals a/b, but ./a stays different
    // from a.
    if (name == "." && !(relative && out.names.empty() && rest.starts_with('.'))) continue;
    out.names.push_back(name);
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return components_of(a) == components_of(b);
}

bool within(std::string_view path, std::string_view base) {
  if (base.empty()) return false;
  const Components p = components_of(path);
  const Components b = components_of(base);
  if (p.prefix != b.prefix || p.root != b.root || p.names.size() < b.names.size()) return false;
  // Whole names are compared, so /a/bc is not within /a/b, while a path is within itself. The size
  // check above keeps std::equal from reading past `p.names`.
  return std::equal(b.names.begin(), b.names.end(), p.names.begin());
}

}  // namespace qb::fs::paths
