#pragma once

// The tray menu: Show Window, Quick Launch, Launch Without Profile (one entry per agent of the
// platform), one submenu per agent that has model profiles, Open Dashboard, Open Tunnel and Quit,
// in English or Chinese. Built whole from settings.json, the agent catalog, the model profiles and
// the tunnel state on every call; the entries other than Show Window and Quit are disabled while
// onboarding runs.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/agent_connection.h"
#include "core/profiles/profile.h"
#include "core/resources/agent_def.h"
#include "desktop/shell/menu.h"

namespace qb::desktop {
class App;
}

namespace qb::desktop::tray {

// The menu value of the shell, built here.
using shell::Menu;
using shell::MenuEntry;

enum class UiLocale { English, Chinese };

// Trimmed of Unicode white space and ASCII-lower-cased: "en", "en-us", "en_us" are English;
// "zh", "zh-cn", "zh_cn", "zh-hans", "zh_hans" Chinese; anything else none.
std::optional<UiLocale> parse_ui_locale(std::string_view text);
// "en" or "zh-CN", as settings.json stores it.
std::string_view ui_locale_setting(UiLocale locale);
// The language of settings.json's `ui_locale` in the data folder; English for anything unusable.
UiLocale read_ui_locale();

// Every "&" doubled (a single one marks a mnemonic in Windows menus).
std::string escape_menu_text(std::string_view text);

// What a menu is built from.
struct MenuInputs {
  UiLocale locale = UiLocale::English;
  bool onboarding_active = false;
  bool tunnel_has_public_url = false;
  std::span<const resources::AgentDef> agents;              // the catalog, in order
  std::span<const ::qb::profiles::ProfileDef> profiles;     // in profile order
  const ::qb::profiles::SavedConnections* saved = nullptr;  // the profiles' saved connections
};

Menu build_menu(const MenuInputs& inputs);

// The menu of the running program: read settings.json, the catalog, the profiles and the
// application's onboarding and tunnel state now.
std::expected<Menu, std::string> build_menu(const App& app);

}  // namespace qb::desktop::tray
