#pragma once

// The text form of a route in log lines: its channel kind, a colon and its chat id, nothing else.

#include <string>

#include "core/workspace/threads/attachment.h"

namespace qb::channels::key_pair {

std::string to_string(const workspace::threads::attachment::RouteKey& route);

}  // namespace qb::channels::key_pair
