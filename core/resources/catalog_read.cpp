/*
 * Reports a catalog failure twice; the explicit length matters because a string_view may lack a
 * terminator.
 */
#include "core/resources/catalog_read.h"

#include <cstdio>

#include "core/log/log.h"

namespace qb::resources {

void catalog_defect(std::string_view message) {
  log::error("common::resources", "{}", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace qb::resources
