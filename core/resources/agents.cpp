#include "core/resources/agents.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qb::resources {
namespace {

// The agent catalog shipped with the program, in catalog order.
constexpr std::string_view kAgentsJson = R"json([
  {"id": "qb-agent", "aliases": [], "built_in": true},
  {"id": "claude", "aliases": ["claude", "claude-code"]},
  {"id": "claude-desktop", "aliases": ["claude-desktop", "claude-app"]},
  {"id": "codex", "aliases": ["codex", "openai-codex"]},
  {"id": "codex-desktop", "aliases": ["codex-desktop", "codex-app", "chatgpt-desktop", "chatgpt-app"]},
  {"id": "pi", "aliases": ["pi", "pi-agent", "pi-coding-agent"]},
  {"id": "gemini", "aliases": ["gemini", "gemini-cli"]},
  {"id": "opencode", "aliases": ["opencode", "open-code"]},
  {"id": "cursor", "aliases": ["cursor"]},
  {"id": "kiro", "aliases": ["kiro", "kiro-cli"]},
  {"id": "qwen-code", "aliases": ["qwen-code", "qwen"]}
])json";

std::vector<AgentDef> parse_catalog() {
  try {
    const json::Json document = json::Json::parse(kAgentsJson);
    std::vector<AgentDef> agents;
    for (const json::Json& entry : document) {
      AgentDef agent;
      agent.id = entry.at("id").get<std::string>();
      if (const json::Json* aliases = json::find_member(entry, "aliases")) {
        agent.aliases = aliases->get<std::vector<std::string>>();
      }
      if (const json::Json* built_in = json::find_member(entry, "built_in")) {
        agent.built_in = built_in->get<bool>();
      }
      agents.push_back(std::move(agent));
    }
    return agents;
  } catch (const std::exception& e) {
    // The catalog is fixed at build time: a reading error is a defect of the build.
    std::fprintf(stderr, "Failed to parse agents.json: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

std::span<const AgentDef> agent_defs() {
  static const std::vector<AgentDef> catalog = parse_catalog();
  return catalog;
}

const AgentDef* find_agent_def(std::string_view name) {
  const std::string wanted = text::lower_for_ascii_match(text::trim_unicode_whitespace(name));
  for (const AgentDef& agent : agent_defs()) {
    if (agent.id == wanted) return &agent;
    for (const std::string& alias : agent.aliases) {
      if (alias == wanted) return &agent;
    }
  }
  return nullptr;
}

}  // namespace qb::resources
