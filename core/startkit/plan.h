#pragma once

// Which manifest items apply to one platform and one set of choices, and in which order they are
// checked and installed: every item after the items it depends on.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/startkit/manifest.h"

namespace qb::startkit {

// Whether an agent id has an npm-global install source in the agent source catalog.
using HasNpmGlobal = std::function<bool(std::string_view agent_id)>;

struct StartkitPlan {
  std::string platform;
  std::string source;                      // the choices' source, not looked up
  std::vector<std::string> item_ids;       // "itemIds"
  std::vector<StartkitItemSummary> items;  // one per id, same order
};

// The summary the window lists for an item.
StartkitItemSummary summary_of(const StartkitItem& item);

// Whether one include term holds for the choices.
bool include_term_holds(std::string_view term, const StartkitChoices& choices);

// The item's depends_on adjusted for the choices and platform: "channels.plugins" drops
// "essentials.git" when the portable toolchain is in use off Windows; an agent CLI item whose
// agent installs through npm globally gains "essentials.node".
std::vector<std::string> effective_dependencies(const StartkitItem& item,
                                                const StartkitChoices& choices,
                                                std::string_view platform,
                                                const HasNpmGlobal& has_npm_global);

// The plan. Errors: "startkit item '<id>' depends on missing '<dep>'", "cycle in startkit item
// dependencies at '<id>'".
std::expected<StartkitPlan, std::string> plan_items(const Manifest& manifest,
                                                    const StartkitChoices& choices,
                                                    std::string_view platform,
                                                    const HasNpmGlobal& has_npm_global);

std::string to_json_text(const StartkitPlan& plan);

}  // namespace qb::startkit

namespace qb::json {

template <>
struct Describe<startkit::StartkitPlan> {
  using R = startkit::StartkitPlan;
  static constexpr std::string_view name = "StartkitPlan";
  static constexpr auto fields = std::tuple{
      field("platform", &R::platform),
      field("source", &R::source),
      field("itemIds", &R::item_ids),
      field("items", &R::items),
  };
};

}  // namespace qb::json
