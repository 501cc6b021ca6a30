/*
 * Supplies the version text from the build's QB_PROGRAM_VERSION macro.
 */
#include "core/util/version.h"

namespace qb::util {

std::string_view program_version() {
  return QB_PROGRAM_VERSION;
}

std::string user_agent() {
  return "Quillbay/" + std::string(program_version());
}

}  // namespace qb::util
