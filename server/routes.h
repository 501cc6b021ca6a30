#pragma once

// The program's route table: every method and path under "/qb/" with its group and handler, in
// table order. Routes whose handlers come with later parts of the program answer as an unmatched
// path of their kind does (the model-API routes the bridge's 404, the others 501), behind their
// guards.

#include <vector>

#include "server/web_server/router.h"

namespace qb::server::routes {

std::vector<web_server::RouteDef> table();

}  // namespace qb::server::routes
