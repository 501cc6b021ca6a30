#include "core/util/version.h"

namespace qb::util {

std::string_view program_version() {
  return QB_PROGRAM_VERSION;
}

}  // namespace qb::util
