// The tray icon over D-Bus as a desktop's panel meets it: it registers with the panel's
// StatusNotifierWatcher (also one that starts later), shows its item's properties and its menu
// over com.canonical.dbusmenu, passes clicks on to its handler and announces a new menu. Runs
// under dbus-run-session (CTest does that); without a session bus the tests skip, but the one
// that needs none.

#include "desktop/shell/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "core/testing/env.h"
#include "tests/integration/window/tray_watcher.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using desktop::shell::Menu;
using desktop::shell::MenuEntry;
using desktop::shell::StatusNotifierTray;
using desktop::shell::TrayOptions;
using ::testing::HasSubstr;

constexpr auto kLimit = 20s;

// A menu with an entry of every kind: enabled and disabled items, a separator, a submenu and an
// empty disabled one; a label with the model's "&&" and an underscore, and one that is not UTF-8
// (Latin-1).
Menu every_kind() {
  return {MenuEntry::item("show", "Show Window", true),
          MenuEntry::separator(),
          MenuEntry::submenu("launch", "Quick Launch", true,
                             {MenuEntry::item("launch:rd", "R&&D_bot", true),
                              MenuEntry::item("launch:off", "Offline", false),
                              MenuEntry::item("launch:cafe", "Caf\xe9", true)}),
          MenuEntry::item("tunnel", "Open Tunnel", false),
          MenuEntry::submenu("profiles", "Profiles", false, {}),
          MenuEntry::item("quit", "Quit", true)};
}

// The entries as the panel shows them: "-" for a separator, "(off)" after a disabled entry and a
// submenu's entries in brackets.
std::vector<std::string> shown(const std::vector<TrayMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string text = entry.separator ? "-" : entry.label;
    if (!entry.enabled) text += " (off)";
    if (entry.submenu) {
      text += " [";
      for (const auto& child : shown(entry.children)) text += child + ";";
      text += "]";
    }
    out.push_back(text);
  }
  return out;
}

// The entry labelled `label`, at any depth.
const TrayMenuEntry* find(const std::vector<TrayMenuEntry>& entries, const std::string& label) {
  for (const auto& entry : entries) {
    if (entry.label == label) return &entry;
    if (const auto* inner = find(entry.children, label)) return inner;
  }
  return nullptr;
}

// Calls `method` of `interface` at `path` of the item with the arguments `args` (GVariant text):
// the reply as text, or "error: " and the error's message.
std::string call(const TrayItem& item, const char* path, const char* interface, const char* method,
                 const std::string& args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* parameters = nullptr;
  GVariant* reply = nullptr;
  if (bus != nullptr) parameters = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, &error);
  if (parameters != nullptr)
    reply =
        g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path, interface, method, parameters,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (bus != nullptr) g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = std::string("error: ") + (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return text;
  }
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

std::string call_menu(const TrayItem& item, const char* method, const std::string& args) {
  return call(item, "/MenuBar", "com.canonical.dbusmenu", method, args);
}

class StatusNotifierTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
      GTEST_SKIP() << "needs a session bus: run under `dbus-run-session --` (the dbus package)";
  }

  std::unique_ptr<StatusNotifierTray> open(Menu menu, std::string icon = "utilities-terminal") {
    auto tray = StatusNotifierTray::open({"quillbay", "Quillbay", std::move(icon)}, std::move(menu),
                                         [this](std::string id) {
                                           std::lock_guard lock(mu_);
                                           clicks_.push_back(std::move(id));
                                         });
    if (!tray) ADD_FAILURE() << tray.error();
    return tray ? std::move(*tray) : nullptr;
  }

  std::vector<std::string> clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }

  // A started watcher and the tray's registration with it.
  static std::optional<TrayItem> registered(TrayWatcher& watcher) {
    if (auto failed = watcher.start()) {
      ADD_FAILURE() << *failed;
      return std::nullopt;
    }
    auto item = watcher.wait_item(kLimit);
    if (!item) ADD_FAILURE() << "the tray did not register";
    return item;
  }

  // The tray with `every_kind()`, registered with a watcher started after it.
  void open_registered(std::string icon = "utilities-terminal") {
    watcher_ = std::make_unique<TrayWatcher>();
    tray_ = open(every_kind(), std::move(icon));
    ASSERT_TRUE(tray_);
    auto item = registered(*watcher_);
    ASSERT_TRUE(item);
    item_ = *item;
  }

  std::mutex mu_;
  std::vector<std::string> clicks_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<StatusNotifierTray> tray_;
  TrayItem item_;
};

TEST_F(StatusNotifierTrayTest, RegistersUnderANameOfItsOwnShowsItsPropertiesAndGivesTheNameBack) {
  struct Case {
    std::string icon;
    std::string icon_name;        // as the item shows it
    std::string icon_theme_path;  // as the item shows it
  };
  // A file shows through the theme path of its folder.
  const std::vector<Case> cases{
      {"utilities-terminal", "'utilities-terminal'", "''"},
      {"/opt/quillbay/icons/quillbay-tray.png", "'quillbay-tray'", "'/opt/quillbay/icons'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    ASSERT_NO_FATAL_FAILURE(open_registered(c.icon));
    const TrayItem& item = item_;
    EXPECT_TRUE(std::regex_match(item.bus_name, std::regex(R"(org\.kde\.StatusNotifierItem-)" +
                                                           std::to_string(::getpid()) + "-[0-9]+")))
        << item.bus_name;
    EXPECT_EQ(item.path, "/StatusNotifierItem");

    const std::string all = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                 "GetAll", "('org.kde.StatusNotifierItem',)");
    for (const std::string& property : std::vector<std::string>{
             "'Category': <'ApplicationStatus'>", "'Id': <'quillbay'>", "'Title': <'Quillbay'>",
             "'Status': <'Active'>", "'IconName': <" + c.icon_name + ">",
             "'IconThemePath': <" + c.icon_theme_path + ">",
             "'ToolTip': <(" + c.icon_name + ", @a(iiay) [], 'Quillbay', '')>",
             "'ItemIsMenu': <true>", "'Menu': <objectpath '/MenuBar'>"})
      EXPECT_THAT(all, HasSubstr(property));
    EXPECT_THAT(call(item, "/MenuBar", "org.freedesktop.DBus.Properties", "GetAll",
                     "('com.canonical.dbusmenu',)"),
                HasSubstr("'Version': <uint32 3>"));

    // Closing the tray releases its name before it returns.
    const std::string name = item.bus_name;
    tray_.reset();
    EXPECT_EQ(call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "NameHasOwner", "('" + name + "',)"),
              "(false,)");
  }
}

TEST_F(StatusNotifierTrayTest, ShowsEveryKindOfEntryAndPassesClicksOnWithTheirIds) {
  ASSERT_NO_FATAL_FAILURE(open_registered());
  TrayWatcher& watcher = *watcher_;
  const TrayItem& item = item_;
  std::string error;
  const auto menu = watcher.menu(item, &error);
  // "&&" is one "&" and the underscore is doubled, so that neither marks a mnemonic; a byte that
  // is not UTF-8 shows as U+FFFD.
  EXPECT_EQ(shown(menu), (std::vector<std::string>{
                             "Show Window", "-", "Quick Launch [R&D__bot;Offline (off);Caf\uFFFD;]",
                             "Open Tunnel (off)", "Profiles (off) []", "Quit"}))
      << error;

  // Clicks on enabled items reach the handler, in the submenu too; clicks on a disabled item, a
  // submenu or a separator are taken without effect; an unknown entry is an error.
  std::vector<int> pressed;
  for (const char* label : {"R&D__bot", "Offline", "Open Tunnel", "Quick Launch", "Quit"}) {
    const auto* entry = find(menu, label);
    ASSERT_NE(entry, nullptr) << label;
    pressed.push_back(entry->id);
  }
  pressed.push_back(menu[1].id);
  for (int id : pressed) EXPECT_TRUE(watcher.click(item, id, &error)) << id << ": " << error;
  EXPECT_FALSE(watcher.click(item, 424242, &error));
  EXPECT_THAT(error, HasSubstr("no menu entry 424242"));
  // The handler runs before the click's reply: nothing to wait for.
  EXPECT_EQ(clicks(), (std::vector<std::string>{"launch:rd", "quit"}));
}

TEST_F(StatusNotifierTrayTest, ANewMenuIsAnnouncedAndKeepsTheNumbersOfItsEntries) {
  ASSERT_NO_FATAL_FAILURE(open_registered());
  TrayWatcher& watcher = *watcher_;
  const TrayItem& item = item_;
  std::string error;
  std::uint32_t first = 0;
  const auto before = watcher.menu(item, &error, &first);
  ASSERT_NE(find(before, "Quit"), nullptr) << error;

  tray_->set_menu({MenuEntry::item("dashboard", "Open Dashboard", true), MenuEntry::separator(),
                   MenuEntry::item("quit", "Quit", true)});
  const auto announced = watcher.wait_layout_update(kLimit);
  ASSERT_TRUE(announced);
  EXPECT_GT(*announced, first);
  std::uint32_t second = 0;
  const auto after = watcher.menu(item, &error, &second);
  EXPECT_EQ(shown(after), (std::vector<std::string>{"Open Dashboard", "-", "Quit"})) << error;
  EXPECT_EQ(second, *announced);

  // A panel that clicks by the numbers it read before the change still reaches "quit"; an entry
  // that is gone is unknown.
  EXPECT_EQ(find(after, "Quit")->id, find(before, "Quit")->id);
  EXPECT_TRUE(watcher.click(item, find(before, "Quit")->id, &error)) << error;
  EXPECT_FALSE(watcher.click(item, find(before, "Show Window")->id, &error));
  EXPECT_TRUE(watcher.click(item, find(after, "Open Dashboard")->id, &error)) << error;
  EXPECT_EQ(clicks(), (std::vector<std::string>{"quit", "dashboard"}));
}

TEST_F(StatusNotifierTrayTest, AnswersTheOtherMenuCallsOfAPanel) {
  ASSERT_NO_FATAL_FAILURE(open_registered());
  TrayWatcher& watcher = *watcher_;
  const TrayItem& item = item_;
  std::string error;
  std::uint32_t revision = 0;
  const auto menu = watcher.menu(item, &error, &revision);
  ASSERT_EQ(menu.size(), 6U) << error;
  const std::string rev = std::to_string(revision);
  const std::string launch = std::to_string(menu[2].id);
  const std::string rd = std::to_string(menu[2].children[0].id);
  const std::string separator = std::to_string(menu[1].id);
  const std::string quit = std::to_string(menu[5].id);
  struct Case {
    const char* method;
    std::string args;
    std::string reply;
  };
  const std::vector<Case> cases{
      // A submenu without its children, then with them, each with the properties asked for.
      {"GetLayout", "(" + launch + ", 0, ['label'])",
       "(" + rev + ", (" + launch + ", {'label': <'Quick Launch'>}, []))"},
      {"GetLayout", "(" + launch + ", -1, ['label', 'enabled'])",
       "(" + rev + ", (" + launch + ", {'label': <'Quick Launch'>, 'enabled': <true>}, [<(" + rd +
           ", {'label': <'R&D__bot'>, 'enabled': <true>}, @av [])>, <(" +
           std::to_string(menu[2].children[1].id) +
           ", {'label': <'Offline'>, 'enabled': <false>}, @av [])>, <(" +
           std::to_string(menu[2].children[2].id) +
           ", {'label': <'Caf\uFFFD'>, 'enabled': <true>}, @av [])>]))"},
      {"GetLayout", "(424242, -1, @as [])", "error: "},
      {"GetProperty", "(" + quit + ", 'label')", "(<'Quit'>,)"},
      {"GetProperty", "(" + separator + ", 'type')", "(<'separator'>,)"},
      {"GetProperty", "(" + separator + ", 'label')", "error: "},
      {"GetGroupProperties", "([" + quit + ", 424242], ['enabled'])",
       "([(" + quit + ", {'enabled': <true>})],)"},
      {"EventGroup", "([(" + rd + ", 'clicked', <0>, uint32 0), (424242, 'clicked', <0>, 0)],)",
       "([424242],)"},
      {"AboutToShow", "(0,)", "(false,)"},
      {"AboutToShowGroup", "([0, 424242],)", "([], [424242])"},
  };
  for (const auto& c : cases) {
    const std::string reply = call_menu(item, c.method, c.args);
    if (c.reply == "error: ") {
      EXPECT_THAT(reply, HasSubstr("error: ")) << c.method << c.args;
    } else {
      EXPECT_EQ(reply, c.reply) << c.method << c.args;
    }
  }
  EXPECT_EQ(clicks(), (std::vector<std::string>{"launch:rd"}));
}

TEST_F(StatusNotifierTrayTest, RegistersWithEachWatcherThatAppearsLater) {
  auto tray = open(every_kind());
  ASSERT_TRUE(tray);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a watcher started after the tray" : "the watcher restarted");
    TrayWatcher watcher;
    const auto registration = registered(watcher);
    ASSERT_TRUE(registration);
    const TrayItem& item = *registration;
    std::string error;
    EXPECT_EQ(watcher.menu(item, &error).size(), 6U) << error;
  }
}

TEST(StatusNotifierTrayWithoutBus, FailsSayingWhy) {
  for (const char* address : {"unix:path=/nonexistent/quillbay-bus", "not an address"}) {
    SCOPED_TRACE(address);
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
    auto tray = StatusNotifierTray::open({"quillbay", "Quillbay", "utilities-terminal"},
                                         every_kind(), [](std::string) {});
    ASSERT_FALSE(tray);
    EXPECT_THAT(tray.error(), HasSubstr("session bus")) << tray.error();
  }
}

}  // namespace
}  // namespace qb::testing
