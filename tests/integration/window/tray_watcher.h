#pragma once

// A StatusNotifierWatcher on the session bus, as a desktop's panel runs one: tray icons register
// with it. The test then reads an icon's menu over com.canonical.dbusmenu, clicks its entries
// and hears of its menu's rebuilds (LayoutUpdated), as the panel would.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb::testing {

// One registered tray icon: the bus name and object path of its item.
struct TrayItem {
  std::string bus_name;
  std::string path;
};

// One entry of a dbusmenu layout.
struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  std::vector<TrayMenuEntry> children;
  bool enabled = true;
  bool submenu = false;  // its children show as a submenu
};

class TrayWatcher {
 public:
  TrayWatcher() = default;
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;
  ~TrayWatcher();

  // Owns the watcher's name on the session bus; an error text when it cannot.
  std::optional<std::string> start();

  // The first icon that registers within `limit`.
  std::optional<TrayItem> wait_item(std::chrono::milliseconds limit);

  // The top entries of the item's menu (its "Menu" object's layout); an error text on failure.
  // `revision`, when given, gets the layout's revision.
  std::vector<TrayMenuEntry> menu(const TrayItem& item, std::string* error,
                                  std::uint32_t* revision = nullptr);

  // The revision of the next LayoutUpdated signal of any menu not taken yet, within `limit`.
  std::optional<std::uint32_t> wait_layout_update(std::chrono::milliseconds limit);

  // Sends the "clicked" event of entry `id` of the item's menu.
  bool click(const TrayItem& item, int id, std::string* error);

 private:
  void run();
  std::optional<std::string> menu_path(const TrayItem& item, std::string* error);

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* property, GError**, gpointer data);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::optional<std::string> failure_;
  std::vector<TrayItem> items_;
  std::vector<std::uint32_t> layout_updates_;
  guint registration_ = 0;
  guint layout_subscription_ = 0;
  guint owner_ = 0;
};

}  // namespace qb::testing
