#include "core/migration/json_files.h"

#include <string>

namespace qb::migration {

std::optional<std::filesystem::path> json_entry_path(
    const std::filesystem::directory_entry& entry) {
  // path::extension follows the same rule for names that begin with a dot; the comparison is
  // of bytes, so a name that is not UTF-8 cannot match.
  if (entry.path().filename().extension().native() != ".json") return std::nullopt;
  return entry.path();
}

JsonFiles json_files(std::filesystem::directory_iterator listing) {
  return JsonFiles(std::move(listing));
}

void JsonFiles::iterator::advance() {
  std::error_code ec;
  // A failed step leaves the listing at its end (the error is dropped), where the walk stops.
  listing_.increment(ec);
  settle();
}

void JsonFiles::iterator::settle() {
  current_.reset();
  std::error_code ec;
  for (; listing_ != std::filesystem::directory_iterator(); listing_.increment(ec)) {
    if ((current_ = json_entry_path(*listing_))) return;
  }
}

}  // namespace qb::migration
