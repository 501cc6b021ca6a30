#pragma once

// The embedded agent catalog: the agents the program knows, in catalog order.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::resources {

struct AgentDef {
  std::string id;                    // canonical agent id
  std::vector<std::string> aliases;  // further names that lookups by name accept
  bool built_in = false;             // the program's own agent: always enabled
};

// Every agent of the catalog, parsed once on first use and shared read-only afterwards.
std::span<const AgentDef> agent_defs();

// The first agent whose id, or one of whose aliases, equals `name` trimmed of white space and
// lower-cased; ids are compared before aliases for each agent. Null when none matches. The
// record lives for the whole run.
const AgentDef* find_agent_def(std::string_view name);

}  // namespace qb::resources
