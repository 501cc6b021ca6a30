#include "core/workspace/ids.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include "core/platform/files.h"
#include "core/util/uuid.h"

namespace qb::workspace::detail {
namespace {

// No identifier is ever made from unfilled bytes, and the constructors of ids and events have no
// failure to report: the program stops.
std::string or_stop(std::expected<std::string, std::error_code> uuid) {
  if (!uuid) {
    std::fputs(("[Quillbay] cannot create an identifier: " +
                platform::random_bytes_error_text(uuid.error()) + "\n")
                   .c_str(),
               stderr);
    std::abort();
  }
  return std::move(*uuid);
}

}  // namespace

std::string uuid_v4_simple() {
  return or_stop(util::uuid_v4_simple());
}
std::string uuid_v4_hyphenated() {
  return or_stop(util::uuid_v4_hyphenated());
}

}  // namespace qb::workspace::detail
