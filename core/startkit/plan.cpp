/*
 * Builds the installation plan in two passes over the manifest. The first picks the items whose
 * include terms hold for the choices and pulls in their dependencies recursively; the second walks
 * the picked items depth first and puts each one after its dependencies. Both passes ask
 * effective_dependencies, so they see the same graph. Planner carries the state from one pass to
 * the next, and the first error ends the planning without a partial plan.
 */
#include "core/startkit/plan.h"

#include <algorithm>
#include <map>
#include <set>

namespace qb::startkit {

namespace {

// An empty platform list means the item applies everywhere.
bool on_platform(const StartkitItem& item, std::string_view platform) {
  return item.platforms.empty() ||
         std::ranges::find(item.platforms, platform) != item.platforms.end();
}

// Git is not needed by the portable toolchain off Windows.
bool git_passed_over(std::string_view id, const StartkitChoices& choices,
                     std::string_view platform) {
  return id == "essentials.git" && choices.uses_portable_toolchain() && platform != kWindows;
}

// The working state of a single plan_items call. It keeps references to the arguments and pointers
// into the manifest's items, so it must not outlive them, and the item list must not change while
// it is in use.
struct Planner {
  const Manifest& manifest;
  const StartkitChoices& choices;
  std::string_view platform;
  const HasNpmGlobal& has_npm_global;
  std::map<std::string, const StartkitItem*, std::less<>> index;
  std::vector<std::string> included;  // in the order of inclusion
  std::set<std::string, std::less<>> included_set;
  // The items on the current path of place(), whose dependencies are still being placed. Meeting
  // one of them again means a cycle, whereas an id in placed is finished and harmless.
  std::set<std::string, std::less<>> visiting;
  std::set<std::string, std::less<>> placed;
  std::vector<std::string> order;

  std::vector<std::string> deps_of(const StartkitItem& item) const {
    return effective_dependencies(item, choices, platform, has_npm_global);
  }

  std::expected<void, std::string> include(const StartkitItem& item) {
    // The id is recorded before its dependencies are followed, so items that depend on each other
    // end the recursion here. The cycle itself is reported later, by place().
    if (!included_set.insert(item.id).second) return {};
    included.push_back(item.id);
    for (const auto& dep : deps_of(item)) {
      auto it = index.find(dep);
      if (it == index.end())
        return std::unexpected("startkit item '" + item.id + "' depends on missing '" + dep + "'");
      // A dependency unknown to the manifest is an error, but one that is known and meant for
      // another platform is dropped quietly.
      if (!on_platform(*it->second, platform)) continue;
      if (auto done = include(*it->second); !done) return done;
    }
    return {};
  }

  // Appends an id only once its dependencies are in the order. If agents.codex.cli needs
  // essentials.node, placing the CLI first places Node, so the order becomes essentials.node,
  // agents.codex.cli.
  std::expected<void, std::string> place(const std::string& id) {
    if (placed.contains(id)) return {};
    if (visiting.contains(id))
      return std::unexpected("cycle in startkit item dependencies at '" + id + "'");
    visiting.insert(id);
    for (const auto& dep : deps_of(*index.at(id))) {
      // include() leaves out dependencies of other platforms; they are not part of the plan and
      // must not enter the order.
      if (!included_set.contains(dep)) continue;
      if (auto done = place(dep); !done) return done;
    }
    visiting.erase(id);
    placed.insert(id);
    order.push_back(id);
    return {};
  }
};

}  // namespace

StartkitItemSummary summary_of(const StartkitItem& item) {
  StartkitItemSummary s;
  s.id = item.id;
  s.label = item.label;
  s.group = item.group;
  s.category = item.category;
  s.description = item.description;
  s.severity = item.severity;
  s.kind = item.kind;
  s.managed = item.managed;
  // The window learns only that a repair exists, not what it consists of.
  s.has_repair = item.repair.has_value();
  s.secret = item.secret;
  s.settings_key = item.settings_key;
  return s;
}

bool include_term_holds(std::string_view term, const StartkitChoices& choices) {
  auto has = [](const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
  };
  // The exact terms come before the prefixes: "agent:any" also starts with "agent:" and would
  // otherwise be looked up as an agent called "any".
  if (term == "always") return true;
  if (term == "agent:any") return !choices.agents.empty();
  if (term == "tunnel:any") return choices.tunnel != "none";
  if (term == "channels:any") return !choices.channels.empty();
  if (term == "shell_path:true") return choices.shell_path;
  if (term == "toolchain:system") return !choices.uses_managed_toolchain();
  if (term == "toolchain:managed") return choices.uses_managed_toolchain();
  constexpr std::string_view managed_tunnel = "managed-tunnel:";
  constexpr std::string_view agent = "agent:";
  constexpr std::string_view tunnel = "tunnel:";
  if (term.starts_with(managed_tunnel))
    return choices.uses_managed_toolchain() && choices.tunnel == term.substr(managed_tunnel.size());
  if (term.starts_with(agent)) return has(choices.agents, term.substr(agent.size()));
  if (term.starts_with(tunnel)) return choices.tunnel == term.substr(tunnel.size());
  // An unknown term does not hold and raises no error, so an item whose terms are all unknown can
  // enter the plan only as a dependency.
  return false;
}

std::vector<std::string> effective_dependencies(const StartkitItem& item,
                                                const StartkitChoices& choices,
                                                std::string_view platform,
                                                const HasNpmGlobal& has_npm_global) {
  std::vector<std::string> deps = item.depends_on;
  // Matches git_passed_over: without this, Git would be skipped on its own terms and then come
  // back in as a dependency of the channel plugins.
  if (item.id == "channels.plugins" && choices.uses_portable_toolchain() && platform != kWindows)
    std::erase(deps, std::string("essentials.git"));
  // An empty has_npm_global is allowed and adds nothing, since it is tested before the call. The
  // search keeps Node from being listed twice when the manifest already names it.
  if (auto agent = agent_id_of_item(item.id);
      agent && has_npm_global && has_npm_global(*agent) &&
      std::ranges::find(deps, "essentials.node") == deps.end())
    deps.emplace_back("essentials.node");
  return deps;
}

std::expected<StartkitPlan, std::string> plan_items(const Manifest& manifest,
                                                    const StartkitChoices& choices,
                                                    std::string_view platform,
                                                    const HasNpmGlobal& has_npm_global) {
  Planner planner{manifest, choices, platform, has_npm_global, {}, {}, {}, {}, {}, {}};
  // The index must be complete before the first include(), because an item may depend on one
  // further down the manifest. If an id occurs twice, emplace keeps the first.
  for (const auto& item : manifest.items) planner.index.emplace(item.id, &item);
  for (const auto& item : manifest.items) {
    // Git is passed over only as a starting point; include() does not ask this, so an item that
    // still depends on Git brings it in.
    if (!on_platform(item, platform) || git_passed_over(item.id, choices, platform)) continue;
    // One term that holds is enough. An item without terms is not wanted by itself and waits for
    // another item to depend on it.
    const bool wanted = std::ranges::any_of(item.include_if, [&](const std::string& term) {
      return include_term_holds(term, choices);
    });
    if (!wanted) continue;
    if (auto done = planner.include(item); !done) return std::unexpected(done.error());
  }
  // Runs only after all items are included, since place() ignores dependencies outside that set.
  // Items that do not depend on each other keep the order in which they were included.
  for (const auto& id : planner.included) {
    if (auto done = planner.place(id); !done) return std::unexpected(done.error());
  }
  StartkitPlan plan{std::string(platform), choices.source, planner.order, {}};
  plan.items.reserve(plan.item_ids.size());
  for (const auto& id : plan.item_ids) plan.items.push_back(summary_of(*manifest.find_item(id)));
  return plan;
}

std::string to_json_text(const StartkitPlan& plan) {
  return json::write_record_compact(plan);
}

}  // namespace qb::startkit
