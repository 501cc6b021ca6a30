/*
 * Builds the tray menu as a plain value from a snapshot of the program's state. The overload
 * taking the application gathers language, onboarding, tunnel, agents and profiles, and passes
 * them to the other, which works on its inputs without reading settings or profile stores itself.
 * That one turns the profiles into groups per agent, sorts the groups, and then lays out the
 * entries in their fixed order. The ids given here are what the click handler later takes apart.
 */
#include "desktop/tray_menu.h"

#include <algorithm>
#include <map>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/profiles/agent_targets.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile_lookups.h"
#include "core/profiles/store.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/text/unicode.h"
#include "desktop/app.h"

namespace qb::desktop::tray {

namespace {

struct Labels {
  std::string_view show_window, quick_launch, direct_launch, open_dashboard, open_tunnel, quit,
      bridge;
};

constexpr Labels kEnglish{"Show Window",    "Quick Launch", "Launch Without Profile",
                          "Open Dashboard", "Open Tunnel",  "Quit",
                          "bridge"};
constexpr Labels kChinese{
    "显示窗口", "快速启动", "不使用 Profile 启动", "打开 Dashboard", "打开隧道", "退出", "代理"};

// A provider the catalog doesn't know shows under its raw id.
std::string provider_name(std::string_view provider) {
  if (const auto* known = profiles::catalog::find_provider(provider)) return known->label;
  return std::string(provider);
}

// Labels are kept unescaped here; "&" is doubled only when the menu entry is made.
struct ProfileEntry {
  std::string profile_id;
  std::string label;
  bool bridged = false;
};

struct AgentGroup {
  std::string agent_id;
  std::string display_name;
  std::vector<ProfileEntry> entries;
};

}  // namespace

// Only A to Z are folded, independent of the system locale: " ZH_CN " becomes "zh_cn" and is
// Chinese, while "fr" gives none.
std::optional<UiLocale> parse_ui_locale(std::string_view text) {
  std::string folded(text::trim_unicode_whitespace(text));
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "en" || folded == "en-us" || folded == "en_us") return UiLocale::English;
  if (folded == "zh" || folded == "zh-cn" || folded == "zh_cn" || folded == "zh-hans" ||
      folded == "zh_hans")
    return UiLocale::Chinese;
  return std::nullopt;
}

// Both results are accepted by parse_ui_locale, so a stored setting reads back as the same
// language.
std::string_view ui_locale_setting(UiLocale locale) {
  return locale == UiLocale::Chinese ? "zh-CN" : "en";
}

// A missing file, broken JSON, a missing or non-string member and an unknown language all end in
// English, so the menu can be built with any settings file.
UiLocale read_ui_locale() {
  auto text = fs::read_file(config::settings_path());
  if (!text) return UiLocale::English;
  auto root = json::parse(*text);
  if (!root) return UiLocale::English;
  const auto* value = json::find_member(*root, "ui_locale");
  if (value == nullptr || !value->is_string()) return UiLocale::English;
  return parse_ui_locale(value->get_ref<const std::string&>()).value_or(UiLocale::English);
}

// For text from outside the label tables, such as agent and profile names: "R&D" becomes "R&&D".
std::string escape_menu_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

Menu build_menu(const MenuInputs& in) {
  const Labels& labels = in.locale == UiLocale::Chinese ? kChinese : kEnglish;
  const bool usable = !in.onboarding_active;

  std::vector<MenuEntry> direct;
  for (const auto& agent : in.agents) {
    if (!resources::supports_platform(agent)) continue;
    direct.push_back(
        MenuEntry::item("launch_direct:" + agent.id, escape_menu_text(agent.display_name), usable));
  }

  // Agent groups of the profiles, in the order each agent first appears.
  std::map<std::string, std::size_t, std::less<>> per_provider;
  // Counted over all profiles before any label is made, because the first profile of a provider
  // must already know whether a second one follows.
  for (const auto& profile : in.profiles) ++per_provider[profile.provider];
  const profiles::SavedConnections no_saved;
  const auto& saved = in.saved != nullptr ? *in.saved : no_saved;
  std::vector<AgentGroup> groups;
  for (const auto& profile : in.profiles) {
    std::string label = provider_name(profile.provider);
    // The profile's own label is added where the provider's name would not tell entries apart: two
    // profiles of one provider both get it, a lone one does not, and "custom" has it regardless of
    // the count.
    if (profile.provider == "custom" || per_provider[profile.provider] > 1)
      label += " - " + profile.label;
    // One profile may have several launch targets and then appears in the group of each agent.
    for (const auto& target : profiles::profile_launch_targets(profile, saved)) {
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const AgentGroup& g) { return g.agent_id == target.agent_id; });
      if (group == groups.end()) {
        groups.push_back(AgentGroup{target.agent_id, target.display_name, {}});
        // Fetched anew because push_back may move the vector's storage and invalidate the old
        // iterator.
        group = std::prev(groups.end());
      }
      group->entries.push_back({profile.id, label, target.bridge_target.has_value()});
    }
  }
  // Catalog agents first, in catalog order; then the others by id.
  auto catalog_index = [&](const std::string& id) {
    const auto it = std::find_if(in.agents.begin(), in.agents.end(),
                                 [&](const resources::AgentDef& a) { return a.id == id; });
    return static_cast<std::size_t>(it - in.agents.begin());
  };
  // Equal indexes below the catalog's size mean the same agent; at that size two unknown agents
  // are ordered by id. With the catalog a, b, the groups z, b, x, a come out as a, b, x, z.
  std::stable_sort(groups.begin(), groups.end(), [&](const AgentGroup& a, const AgentGroup& b) {
    const auto ia = catalog_index(a.agent_id);
    const auto ib = catalog_index(b.agent_id);
    if (ia != ib) return ia < ib;
    return ia == in.agents.size() && a.agent_id < b.agent_id;
  });

  Menu menu;
  menu.push_back(MenuEntry::item("show_window", std::string(labels.show_window), true));
  menu.push_back(MenuEntry::separator());
  menu.push_back(MenuEntry::item("launch_default", std::string(labels.quick_launch), usable));
  menu.push_back(MenuEntry::submenu("direct_launch", std::string(labels.direct_launch), usable,
                                    std::move(direct)));
  for (auto& group : groups) {
    std::vector<MenuEntry> entries;
    for (const auto& entry : group.entries) {
      std::string label = escape_menu_text(entry.label);
      if (entry.bridged) label += " (" + std::string(labels.bridge) + ")";
      // The profile id comes first and the agent id last, the order in which handle_menu_event
      // splits them at the first colon after the prefix.
      entries.push_back(MenuEntry::item("launch_profile:" + entry.profile_id + ":" + group.agent_id,
                                        std::move(label), usable));
    }
    menu.push_back(MenuEntry::submenu("launch_profile_agent_menu:" + group.agent_id,
                                      escape_menu_text(group.display_name), usable,
                                      std::move(entries)));
  }
  menu.push_back(MenuEntry::separator());
  menu.push_back(MenuEntry::item("open_local", std::string(labels.open_dashboard), usable));
  // Needs both: onboarding finished and a tunnel with a public URL.
  menu.push_back(MenuEntry::item("open_tunnel", std::string(labels.open_tunnel),
                                 usable && in.tunnel_has_public_url));
  menu.push_back(MenuEntry::separator());
  menu.push_back(MenuEntry::item("quit", std::string(labels.quit), true));
  return menu;
}

std::expected<Menu, std::string> build_menu(const App& app) {
  // The inputs only refer to the profiles and saved connections, so `all` and `saved` are named
  // locals that live until the menu is built.
  MenuInputs inputs;
  inputs.locale = read_ui_locale();
  // Without an onboarding flag or a tunnel manager the defaults stand: the launch entries are
  // enabled and Open Tunnel is disabled.
  if (auto active = app.onboarding_active()) inputs.onboarding_active = active->load();
  if (auto tunnels = app.tunnels()) inputs.tunnel_has_public_url = tunnels->has_public_url();
  inputs.agents = resources::agent_defs();
  const auto all = profiles::list_profiles();
  const auto saved = profiles::connections_by_profile();
  inputs.profiles = all;
  inputs.saved = &saved;
  return build_menu(inputs);
}

}  // namespace qb::desktop::tray
