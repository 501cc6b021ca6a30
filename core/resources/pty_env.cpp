/*
 * Keeps the parsed pseudo-terminal environment in one static object that all callers share.
 */
#include "core/resources/pty_env.h"

#include "core/resources/catalog_read.h"

namespace qb::resources {

const PtyEnvDef& pty_env_def() {
  static const auto catalog = load_embedded_catalog<PtyEnvDef>("pty-env.json");
  return catalog;
}

}  // namespace qb::resources
