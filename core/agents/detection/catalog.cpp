/*
 * Turns the embedded TOML text into per-agent records and answers lookups on them. Loading fetches
 * the text, converts it to a JSON value and reads that into records; a failure at any step becomes
 * a DetectError. source_package and source_command load the catalog again on each call and answer
 * a failed load with an empty result, while command_spec works on a catalog its caller has loaded
 * and can fall back to an agent definition.
 */
#include "core/agents/detection/catalog.h"

#include "core/agents/detection/agent_defs.h"
#include "core/json/json.h"
#include "core/resources/embedded.h"
#include "core/toml/json_value.h"

namespace qb::agents::detection {

std::string DetectError::chained() const {
  return cause.empty() ? context : context + ": " + cause;
}

// The reference points into this object and must not outlive it. A platform other than Windows
// reads the Linux entry.
const std::optional<std::string>& PlatformCommand::for_platform(Platform platform) const {
  return platform == Platform::Windows ? windows : linux;
}

namespace {

// Walks the map in key order, so if bun_global and npm_global both name a package, the bun_global
// one is returned.
std::optional<std::string> first_package(const AgentCommandSpec& spec) {
  for (const auto& [key, source] : spec.sources) {
    if (source.package) return source.package;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AgentCommandSpec::package_for(std::string_view source) const {
  if (auto it = sources.find(std::string(source)); it != sources.end() && it->second.package) {
    return it->second.package;
  }
  // The source need not be in the map: codex lists no npm_managed, yet gets its package here from
  // another source.
  if (source == "npm_global" || source == "bun_global" || source == "npm_managed") {
    return first_package(*this);
  }
  return std::nullopt;
}

std::expected<AgentSourceCatalog, DetectError> parse_source_catalog(std::string_view text) {
  const std::string context = "parse " + std::string(kSourceCatalogFile);
  auto document = toml::parse_as_json(text);
  if (!document) return std::unexpected(DetectError{context, std::move(document.error())});
  auto catalog = json::from_json<AgentSourceCatalog>(*document);
  if (!catalog) return std::unexpected(DetectError{context, catalog.error().message()});
  // Moving the value out avoids copying the whole map of agents into the result.
  return std::move(*catalog);
}

std::expected<AgentSourceCatalog, DetectError> load_source_catalog() {
  auto text = resources::embedded_file(kSourceCatalogFile);
  if (!text) {
    return std::unexpected(
        DetectError{"parse " + std::string(kSourceCatalogFile), "embedded file is missing"});
  }
  return parse_source_catalog(*text);
}

std::expected<AgentCommandSpec, DetectError> command_spec(const AgentSourceCatalog& catalog,
                                                          std::string_view agent_id) {
  if (auto it = catalog.agents.find(std::string(agent_id)); it != catalog.agents.end()) {
    return it->second;
  }
  if (auto def = definition_info(agent_id)) {
    AgentCommandSpec spec;
    const std::string& command = def->launch_command;
    const auto ws = " \t\n\r\f\v";
    auto start = command.find_first_not_of(ws);
    if (start == std::string::npos) {
      spec.program = std::string(agent_id);
    } else {
      auto end = command.find_first_of(ws, start);
      // For "  qb run", start is 2 and end is 4, which gives "qb". For a single word, end is npos
      // and substr takes the rest.
      spec.program = command.substr(start, end == std::string::npos ? end : end - start);
    }
    return spec;
  }
  return std::unexpected(DetectError{"agent '" + std::string(agent_id) + "' not found", {}});
}

std::optional<std::string> source_package(std::string_view agent_id, std::string_view source) {
  auto catalog = load_source_catalog();
  if (!catalog) return std::nullopt;
  auto agent = catalog->agents.find(std::string(agent_id));
  if (agent == catalog->agents.end()) return std::nullopt;
  const AgentCommandSpec& spec = agent->second;
  if (auto it = spec.sources.find(std::string(source)); it != spec.sources.end()) {
    // An entry without a package falls through to first_package, which here serves any source
    // name, unlike in package_for.
    if (it->second.package) return it->second.package;
  }
  return first_package(spec);
}

bool npm_global_package(std::string_view agent_id) {
  return source_package(agent_id, "npm_global").has_value();
}

std::optional<std::string> source_command(std::string_view agent_id, std::string_view source,
                                          std::string_view action, Platform platform) {
  auto catalog = load_source_catalog();
  if (!catalog) return std::nullopt;
  auto agent = catalog->agents.find(std::string(agent_id));
  if (agent == catalog->agents.end()) return std::nullopt;
  auto it = agent->second.sources.find(std::string(source));
  if (it == agent->second.sources.end()) return std::nullopt;
  // The optional is copied into the return value, so it outlives the local catalog. It is empty
  // when the source has no command for this platform.
  if (action == "install") return it->second.install.for_platform(platform);
  if (action == "upgrade") return it->second.upgrade.for_platform(platform);
  return std::nullopt;
}

}  // namespace qb::agents::detection
