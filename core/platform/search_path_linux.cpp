/*
 * Splits and joins a colon-separated search path, and looks a program up by walking the split
 * pieces in order, so an earlier folder wins over a later one.
 */
#include "core/platform/search_path.h"

#include <unistd.h>

#include <system_error>

namespace qb::platform {

namespace fs = std::filesystem;

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> pieces;
  for (;;) {
    auto sep = value.find(kPathSeparator);
    // On the last piece sep is npos and substr takes all that is left: "a::b" gives "a", "" and
    // "b".
    pieces.emplace_back(value.substr(0, sep));
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return pieces;
}

std::string join_path_list(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += kPathSeparator;
    out += pieces[i];
  }
  return out;
}

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  for (const auto& folder : split_path_list(path_value)) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    // access with X_OK also succeeds on a searchable directory, hence the file test. The
    // error_code overload makes a missing path a skip, not an exception.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace qb::platform
