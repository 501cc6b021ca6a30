#include "core/workspace/ids.h"

#include "core/util/uuid.h"

namespace qb::workspace::detail {

std::string uuid_v4_simple() {
  return util::uuid_v4_simple();
}
std::string uuid_v4_hyphenated() {
  return util::uuid_v4_hyphenated();
}

}  // namespace qb::workspace::detail
