#pragma once

// The agent catalog (agents.json) and the agent launch overrides (agent-launch.json), each read
// once on first use and shared read-only for the whole run, and the lookups by id and by name.
//
// A name is normalised before it is matched: surrounding Unicode white space removed, then
// lower-cased. Ids and aliases are written in lower case, so they match their normalised forms.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/resources/agent_def.h"
#include "core/resources/agent_launch.h"

namespace qb::resources {

// Every agent of the catalog, in catalog order.
std::span<const AgentDef> agent_defs();

// Every launch entry, keyed by agent id as written.
const AgentLaunchCatalog& agent_launch_configs();

// `name` trimmed of surrounding white space and lower-cased.
std::string normalize_agent_name(std::string_view name);

// The first agent whose id equals `id` byte for byte (no trimming, no case folding, no aliases),
// or null.
const AgentDef* agent_def(std::string_view id);

// The first agent, in catalog order, whose id or one of whose aliases equals the normalised
// `name`; per agent the id is compared before its aliases. Null when none matches.
const AgentDef* find_agent_def(std::string_view name);
const AgentDef* find_agent_def(std::span<const AgentDef> agents, std::string_view name);

// The id of the agent find_agent_def finds, or "Unknown agent '<name trimmed>'".
std::expected<std::string, std::string> canonical_agent_id(std::string_view name);

// The agent whose id equals `id` exactly, provided it can run over ACP: not direct_only and with
// an ACP program that is not blank. Otherwise "<display_name> can only be opened directly ..."
// for an agent that cannot, or "Unknown agent '<id trimmed>'". Aliases are not resolved. The
// pointer is never null on success.
std::expected<const AgentDef*, std::string> acp_agent_def(std::string_view id);
std::expected<const AgentDef*, std::string> acp_agent_def(std::span<const AgentDef> agents,
                                                          std::string_view id);

// The launch entry of the agent `name` names: stored under its canonical id when the name finds
// an agent, else under the normalised name; null when there is none.
const AgentLaunchConfig* agent_launch_config(std::string_view name);

}  // namespace qb::resources
