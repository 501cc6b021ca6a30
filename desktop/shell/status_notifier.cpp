// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, on a private session
// bus connection. Everything D-Bus happens on the tray's own thread, which runs a GMainContext of
// its own: the objects are registered there, so GIO dispatches the hosts' calls to it; the other
// threads hand their calls over as idle sources of that context.

#include "desktop/shell/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/util/mutex.h"
#include "desktop/shell/navigation.h"

namespace qb::desktop::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Serves twice: as the bus name to watch and as the interface of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds the wait in start(). The error text there prints count() followed by "s", so the unit has
// to stay seconds.
constexpr auto kStartLimit = std::chrono::seconds(20);

// GIO checks incoming calls against this text before the handlers run, so they unpack their
// parameters without testing names or types. A method added here also needs a branch in
// on_menu_call, whose last line takes whatever is left over.
constexpr const char* kInterfacesXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Each tray of the process owns a name of its own: the first "org.kde.StatusNotifierItem-<pid>-1".
std::atomic<int> opened_trays{0};

// Takes ownership of `error`: the message is copied out before the error is freed, so the caller
// must not use it again.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A D-Bus string of `text`: a byte sequence that is not UTF-8 shows as U+FFFD.
GVariant* string_value(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // The variant takes over the buffer from g_utf8_make_valid, so there is no g_free here. The
  // result is a floating reference that the container or reply it is put in takes over.
  return g_variant_new_take_string(valid);
}

// dbusmenu reads '_' as the mnemonic marker; the label is shown literally, so each one is doubled.
GVariant* dbusmenu_label(std::string_view model_label) {
  std::string out;
  // The doubling runs on what menu_label returns: a label that comes out of it as "a_b" is sent as
  // "a__b".
  for (char c : menu_label(model_label)) {
    out += c;
    if (c == '_') out += '_';
  }
  return string_value(out);
}

// The menu as dbusmenu numbers it: the root is 0; an entry keeps its number as long as its id
// stays in the menu (a host that read the layout before a rebuild still clicks the right entry);
// separators and entries without an id get fresh numbers.
class MenuExport {
 public:
  // `entry` points into the menu held by MenuExport, so a node is good only until the next
  // replace. `children` holds numbers in menu order and stays empty for anything but the root and
  // submenus.
  struct Node {
    const MenuEntry* entry = nullptr;  // none for the root
    std::vector<gint32> children;
  };

  // Numbers the new menu against the previous one. If the first menu has the ids "open" and
  // "quit", they get 1 and 2; a second menu with "quit" and "about" keeps 2 for "quit" and gives 3
  // to "about". An id that is gone for one rebuild and then returns gets a fresh number, because
  // only the latest menu is remembered.
  void replace(Menu menu) {
    menu_ = std::move(menu);
    nodes_.clear();
    std::unordered_map<std::string, gint32> numbers;
    nodes_[0].children = number(menu_, numbers);
    // Stored only after the numbering, since number() looks up the previous menu's ids in numbers_
    // while it fills the new map.
    numbers_ = std::move(numbers);
    ++revision_;
  }

  guint32 revision() const { return revision_; }

  // Null means that the number is not in the current menu, for instance when a host still holds an
  // older layout. The pointer must not be kept across a replace.
  const Node* find(gint32 id) const {
    auto it = nodes_.find(id);
    return it != nodes_.end() ? &it->second : nullptr;
  }

  const std::map<gint32, Node>& nodes() const { return nodes_; }

  // The node's properties as a{sv}; only `names` when some are given.
  static GVariant* properties(const Node& node, const std::vector<std::string>& names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
      if (names.empty() || std::ranges::find(names, name) != names.end()) {
        g_variant_builder_add(&props, "{sv}", name, value);
      } else {
        // g_variant_builder_add takes over a floating value; one that is filtered out has to be
        // sunk and released here, or it would leak.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    const MenuEntry* entry = node.entry;
    if (entry == nullptr) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (entry->kind == MenuEntry::Kind::Separator) {
      add("type", g_variant_new_string("separator"));
      add("visible", g_variant_new_boolean(TRUE));
    } else {
      // A property that is not added here does not exist for hosts: get_property answers an error
      // for it. That is why `visible` is listed although it is constant.
      add("label", dbusmenu_label(entry->label));
      add("enabled", g_variant_new_boolean(entry->enabled ? TRUE : FALSE));
      add("visible", g_variant_new_boolean(TRUE));
      if (entry->kind == MenuEntry::Kind::Submenu)
        add("children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
  }

  // The (ia{sv}av) layout below node `id`, `depth` levels deep (-1: all of them).
  GVariant* layout(gint32 id, const Node& node, int depth,
                   const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // With depth 0 the node is sent with an empty child list. With depth 1 on the root, a submenu
    // appears with its properties but without its entries; its `children-display` still marks it,
    // so a host can ask for its layout by number. A negative depth is passed down unchanged and so
    // never reaches 0.
    if (depth != 0) {
      for (gint32 child : node.children)
        g_variant_builder_add(
            &children, "v", layout(child, nodes_.at(child), depth < 0 ? depth : depth - 1, names));
    }
    // The "@" takes the finished property dictionary as it is, while "av" takes the builder and
    // ends it.
    return g_variant_new("(i@a{sv}av)", id, properties(node, names), &children);
  }

 private:
  // Walks the entries depth first and returns the numbers of this level in order. `taken` is
  // shared by all levels, so an id counts once for the whole menu: when two entries carry the same
  // id, the first one met may keep the old number and the other gets a fresh one. Without that
  // check both would land on one node and the second would overwrite the first.
  std::vector<gint32> number(const Menu& entries, std::unordered_map<std::string, gint32>& taken) {
    std::vector<gint32> ids;
    for (const auto& entry : entries) {
      gint32 id = 0;
      if (auto it = numbers_.find(entry.id); entry.kind != MenuEntry::Kind::Separator &&
                                             !entry.id.empty() && it != numbers_.end() &&
                                             !taken.contains(entry.id)) {
        id = it->second;
      } else {
        // The counter starts at 1, as 0 is the root, and replace does not reset it. A number of a
        // removed entry is therefore not handed to a different one, and a click based on an old
        // layout fails instead of hitting the wrong entry.
        id = next_++;
      }
      if (entry.kind != MenuEntry::Kind::Separator && !entry.id.empty())
        taken.try_emplace(entry.id, id);
      // Safe to point at because `entries` is menu_ or a child list inside it, which stays
      // unchanged until the next replace.
      nodes_[id].entry = &entry;
      ids.push_back(id);
      if (entry.kind == MenuEntry::Kind::Submenu) {
        auto children = number(entry.children, taken);
        nodes_[id].children = std::move(children);
      }
    }
    return ids;
  }

  Menu menu_;
  std::map<gint32, Node> nodes_;
  std::unordered_map<std::string, gint32> numbers_;  // entry id -> number, of the current menu
  gint32 next_ = 1;
  // The constructor of Tray already calls replace, so the first layout a host can read has
  // revision 1.
  guint32 revision_ = 0;
};

std::vector<std::string> strings_of(GVariant* list) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  // "&s" lends a pointer into the list; emplace_back copies the text, so the result outlives the
  // release of the list by the callers.
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

GVariant* no_pixmaps() {
  // An empty array has no element to take its type from, so the type is given explicitly.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Start-up is a chain on the tray's thread: run connects, on_connected exports the objects and
// asks for the name, on_name_acquired or on_name_lost reports the outcome, and report wakes start.
// GIO and the posted calls hold the bare `this`, so the object has to outlive the thread, which
// the destructor ensures by joining it.
class Tray final : public StatusNotifierTray {
 public:
  Tray(TrayOptions options, Menu menu, std::function<void(std::string)> clicked)
      : options_(std::move(options)),
        clicked_(std::move(clicked)),
        name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++opened_trays)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancellable_(g_cancellable_new()) {
    // A file path shows through the theme path of its folder, as the AppIndicator does.
    if (std::filesystem::path icon = options_.icon_name; icon.is_absolute()) {
      // "/opt/app/tray.png" becomes the theme path "/opt/app" and the icon name "tray". Any other
      // name is used unchanged, with an empty theme path.
      icon_theme_path_ = icon.parent_path().string();
      icon_ = icon.stem().string();
    } else {
      icon_ = options_.icon_name;
    }
    // Called directly rather than posted: the thread does not exist yet, so nothing else can touch
    // the menu.
    menu_.replace(std::move(menu));
  }

  // Must not run on the tray's own thread, for instance from inside `clicked`, since a thread
  // cannot join itself.
  ~Tray() override {
    // Comes first because the thread may still be looking up the bus address or connecting, where
    // it would not get to the posted quit soon.
    g_cancellable_cancel(cancellable_);
    // Posted rather than called, since g_main_loop_quit has no effect on a loop that is not
    // running yet; the queued call waits until the loop runs.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    // Released only after the join, because the thread uses all three up to its end.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }

  // Starts the thread and waits until the item is on the bus under its name, or why not.
  std::expected<void, std::string> start() EXCLUDES(mu_) {
    // To be called once: assigning to a thread_ that is still joinable would end the program.
    thread_ = std::thread([this] { run(); });
    util::UniqueLock lock(mu_);
    // The predicate is tested before the first wait, so an outcome reported before this thread got
    // the lock is not missed. After a timeout the tray's thread is still running; the destructor
    // is what stops it.
    if (!started_changed_.wait_for(lock, kStartLimit,
                                   [&]() REQUIRES(mu_) { return started_.has_value(); }))
      return std::unexpected("the session bus did not answer within " +
                             std::to_string(kStartLimit.count()) + " s");
    return *started_;
  }

  void set_menu(Menu menu) override {
    // The swap happens on the tray's thread, between two host calls, so no answer mixes the old
    // and the new menu. The caller does not wait for it.
    post([this, menu = std::move(menu)]() mutable {
      menu_.replace(std::move(menu));
      // Without a connection, which is the case before on_connected and after shut_down, only the
      // model changes. Otherwise the signal names the new revision and the root 0 as the part to
      // read again: the first set_menu after construction sends (2, 0). The replace has to come
      // first, or the old revision would be announced.
      if (bus_ != nullptr)
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", menu_.revision(), 0), nullptr);
    });
  }

 private:
  // Runs `call` on the tray's thread, later.
  void post(std::function<void()> call) {
    // The call lives on the heap until the source is destroyed, whether it ran or the context went
    // away first; the destroy callback then deletes it.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Makes the source run once; an idle source that stays attached would repeat the call.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(call)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    // The context holds its own reference from the attach on, so this one is given back.
    g_source_unref(source);
  }

  void report(std::expected<void, std::string> result) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    // The first outcome wins. A name lost long after a successful start also arrives here and must
    // not overwrite the result.
    if (started_) return;
    started_ = std::move(result);
    started_changed_.notify_all();
  }

  void run() {
    // GIO delivers asynchronous results, object calls and name events to the context that is the
    // thread's default when the request is made. Without this line they would go to the global
    // default context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
    if (address == nullptr) {
      report(std::unexpected("no session bus: " + take_error(error)));
    } else {
      // A connection of its own: closing it at the end drops everything the tray holds on the
      // bus, and a bus that goes away does not end the program.
      g_dbus_connection_new_for_address(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable_, &Tray::on_connected, this);
      g_free(address);
      // on_connected is dispatched by this loop and not earlier, so its quit after a failure finds
      // the loop running and control reaches shut_down.
      g_main_loop_run(loop_);
    }
    shut_down();
    g_main_context_pop_thread_default(context_);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) {
      self->report(std::unexpected("cannot connect to the session bus: " + take_error(error)));
      g_main_loop_quit(self->loop_);
      return;
    }
    // Set before the export, which needs it. From here on shut_down gives the reference back, on
    // the failure paths too.
    self->bus_ = bus;
    // The objects go up before the name is requested, so a host that sees the name can call them
    // at once.
    if (auto exported = self->export_objects(); !exported) {
      self->report(std::unexpected(exported.error()));
      g_main_loop_quit(self->loop_);
      return;
    }
    // With DO_NOT_QUEUE a name that is already taken leads to on_name_lost right away, so start
    // gets an error instead of waiting in line for the name.
    self->owner_ =
        g_bus_own_name_on_connection(bus, self->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     &Tray::on_name_acquired, &Tray::on_name_lost, self, nullptr);
    // Watching, rather than calling once, also covers a watcher that starts after the tray or
    // restarts.
    self->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Tray::on_watcher_appeared,
                                                  &Tray::on_watcher_vanished, self, nullptr);
  }

  std::expected<void, std::string> export_objects() {
    GError* error = nullptr;
    interfaces_ = g_dbus_node_info_new_for_xml(kInterfacesXml, &error);
    if (interfaces_ == nullptr) return std::unexpected(take_error(error));
    // The null after the two handlers is the property setter; the XML declares every property
    // read-only.
    static const GDBusInterfaceVTable kItemVtable{
        &Tray::on_item_call, &Tray::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable kMenuVtable{
        &Tray::on_menu_call, &Tray::on_menu_property, nullptr, {}};
    item_object_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(interfaces_, kItemInterface),
        &kItemVtable, this, nullptr, &error);
    // GIO returns 0 for a failed registration. shut_down tests the ids for 0, so a half-finished
    // export is undone correctly.
    if (item_object_ == 0)
      return std::unexpected("cannot export the tray icon: " + take_error(error));
    menu_object_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(interfaces_, kMenuInterface),
        &kMenuVtable, this, nullptr, &error);
    if (menu_object_ == 0)
      return std::unexpected("cannot export the tray menu: " + take_error(error));
    return {};
  }

  // Unregisters, releases the name and closes the connection; the callbacks still queued run
  // against a tray without a bus.
  void shut_down() {
    // Each step is guarded because start-up can stop at any point, even before there is a
    // connection. The watch and the name are dropped while the connection is still open, and the
    // flush sends out what is queued before the close.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (bus_ != nullptr) {
      if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
      if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      // Cleared before the loop below, as a set_menu still queued tests it to decide whether to
      // send the signal.
      bus_ = nullptr;
    }
    // Does not block: it dispatches what is ready and stops at the first pass that finds nothing.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (interfaces_ != nullptr) g_dbus_node_info_unref(interfaces_);
  }

  void register_with_watcher() {
    // The two conditions can come true in either order, so both callbacks call this and the later
    // one gets through. If the watcher appears first, its call returns here and on_name_acquired
    // registers; after a watcher restart, on_watcher_appeared does.
    if (!name_owned_ || !watcher_present_) return;
    // A watcher that refuses leaves the icon unshown; there is nothing else to try.
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer) {
          // Finishing the call hands over either a reply or an error, and whichever it is must be
          // released. The callback does not use the tray, so it does not matter how late the
          // answer comes.
          GError* error = nullptr;
          if (GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error)) {
            g_variant_unref(reply);
          } else {
            g_error_free(error);
          }
        },
        nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->name_owned_ = true;
    // The empty braces are the success value. It is reported before the registration, so a desktop
    // without a watcher still counts as a successful start.
    self->report({});
    self->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const char* name, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    // Runs when the name cannot be had and also when it is lost later. In the later case report
    // ignores the outcome, but the flag keeps a new watcher from being given a name the tray no
    // longer owns.
    self->name_owned_ = false;
    self->report(
        std::unexpected(std::string("cannot own the name ") + name + " on the session bus"));
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    static_cast<Tray*>(data)->watcher_present_ = false;
  }

  // The empty reply releases the caller, which would otherwise wait for its timeout. Clicks on
  // entries come in through the menu object's Event and EventGroup instead.
  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // Activate, SecondaryActivate, ContextMenu and Scroll: the icon is all menu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The order of the tests matters at the end: the icon properties ending in "Pixmap" share one
  // branch, and what remains is answered with an empty string. A new property of another type
  // needs its own branch before that.
  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError**, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return string_value(self->options_.id);
    if (name == "Title") return string_value(self->options_.tooltip);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return string_value(self->icon_theme_path_);
    if (name == "IconName") return string_value(self->icon_);
    // "@" marks values that are already variants; the last member is a plain C string. The tooltip
    // text goes into the title and the description stays empty.
    if (name == "ToolTip")
      return g_variant_new("(@s@a(iiay)@ss)", string_value(self->icon_), no_pixmaps(),
                           string_value(self->options_.tooltip), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name.ends_with("Pixmap")) return no_pixmaps();
    return g_variant_new_string("");  // the overlay and attention names and movie
  }

  static GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError**, gpointer) {
    const std::string_view name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // An array of strings, unlike the item's property of the same name, which is a single string.
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Each handler has to answer its invocation exactly once on every path: without an answer the
  // host waits for its timeout, and after one the invocation is used up. The last line needs no
  // test, as GIO lets through only the methods of the XML.
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view name = method;
    if (name == "GetLayout") return self->get_layout(parameters, invocation);
    if (name == "GetGroupProperties") return self->get_group_properties(parameters, invocation);
    if (name == "GetProperty") return self->get_property(parameters, invocation);
    if (name == "Event") return self->event(parameters, invocation);
    if (name == "EventGroup") return self->event_group(parameters, invocation);
    if (name == "AboutToShow") return self->about_to_show(parameters, invocation);
    return self->about_to_show_group(parameters, invocation);
  }

  // Reached, among other cases, when a host uses the number of an entry that a set_menu has
  // removed since.
  static void unknown_entry(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu entry %d", id);
  }

  void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const auto wanted = strings_of(names);
    g_variant_unref(names);
    const auto* node = menu_.find(parent);
    if (node == nullptr) return unknown_entry(invocation, parent);
    // Revision and layout are read in one go on the tray's thread, so they belong to the same
    // menu.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu_.revision(),
                                  menu_.layout(parent, *node, depth, wanted)));
  }

  void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const auto wanted = strings_of(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](gint32 id, const MenuExport::Node& node) {
      g_variant_builder_add(&out, "(i@a{sv})", id, MenuExport::properties(node, wanted));
    };
    // No ids asks for every entry.
    if (g_variant_n_children(ids) == 0) {
      for (const auto& [id, node] : menu_.nodes()) add(id, node);
    } else {
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      // Unknown numbers are left out without an error: for 1 and 99, with only 1 in the menu, the
      // answer has one element.
      while (g_variant_iter_next(&iter, "i", &id))
        if (const auto* node = menu_.find(id)) add(id, *node);
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }

  void get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const auto* node = menu_.find(id);
    if (node == nullptr) return unknown_entry(invocation, id);
    // Building with the single name gives a dictionary of one property or none. Asking the root
    // for "label" gives none, which becomes the error below.
    GVariant* props = MenuExport::properties(*node, {name});
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // The lookup returned a reference of its own, so the dictionary can go before `value` is used.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu entry %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // "v" adds a reference when the value is not floating, as here, so the one from the lookup is
    // still to be released.
    g_variant_unref(value);
  }

  // One event of a host; false when the entry is unknown. A click on an enabled item is passed
  // on; other events (hovered, opened, closed) and clicks elsewhere change nothing.
  bool handle_event(gint32 id, std::string_view event_id) {
    const auto* node = menu_.find(id);
    if (node == nullptr) return false;
    // The enabled state is checked again here because a host may act on an older layout. A click
    // on a disabled entry, a separator, a submenu or the root still returns true, since the entry
    // is known.
    if (event_id == "clicked" && node->entry != nullptr &&
        node->entry->kind == MenuEntry::Kind::Item && node->entry->enabled && clicked_) {
      std::string entry_id = node->entry->id;
      // Runs on the tray's thread, and host calls wait until it returns. It may call set_menu,
      // which only queues the change.
      clicked_(std::move(entry_id));
    }
    return true;
  }

  void event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* event_id = nullptr;
    // The two null pointers skip the event's data and timestamp. The event name is borrowed from
    // `parameters` and is not freed.
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (!handle_event(id, event_id)) return unknown_entry(invocation, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event_id = nullptr;
    // An unknown entry does not stop the rest: for clicks on 2 and 99, with only 2 in the menu,
    // the click on 2 is passed on and the reply lists 99.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr))
      if (!handle_event(id, event_id)) g_variant_builder_add(&errors, "i", id);
    // g_variant_get allocated this iterator on the heap, unlike the local ones set up with
    // g_variant_iter_init.
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  }

  // The menu is always complete: no entry needs an update before it shows.
  void about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (menu_.find(id) == nullptr) return unknown_entry(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }

  void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
      if (menu_.find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(ids);
    // The first list, the entries needing an update, is always empty; the second holds the numbers
    // that were not found.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  }

  // Read on the tray's thread without a lock. That works because it is constant, as are clicked_
  // and name_, while the two icon texts are written only in the constructor, before the thread
  // starts.
  const TrayOptions options_;
  const std::function<void(std::string)> clicked_;
  const std::string name_;
  std::string icon_;
  std::string icon_theme_path_;
  // Has to stay declared before loop_, which is created from it, as members are initialised in the
  // order of their declaration.
  GMainContext* const context_;
  GMainLoop* const loop_;
  GCancellable* const cancellable_;
  // Touched only by start and the destructor, not by the thread itself.
  std::thread thread_;
  // The tray's thread only.
  MenuExport menu_;
  // Null until the connection stands and again after shut_down; in between the tray holds one
  // reference.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* interfaces_ = nullptr;
  // This id and the next three are 0 as long as there is nothing to undo.
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  // The start's outcome, set once.
  util::Mutex mu_;
  // The "any" form waits with whatever lock type it is given, here util::UniqueLock.
  std::condition_variable_any started_changed_;
  // Empty while the start is undecided; that is what the wait in start tests.
  std::optional<std::expected<void, std::string>> started_ GUARDED_BY(mu_);
};

}  // namespace

// Blocks the caller until the start is decided or the limit has passed. `clicked` is later called
// on the tray's thread, not on the caller's.
std::expected<std::unique_ptr<StatusNotifierTray>, std::string> StatusNotifierTray::open(
    TrayOptions options, Menu menu, std::function<void(std::string id)> clicked) {
  auto tray = std::make_unique<Tray>(std::move(options), std::move(menu), std::move(clicked));
  // On a failure the tray is destroyed on return; its destructor cancels a connection attempt
  // still under way and joins the thread, so nothing keeps running behind the error.
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

}  // namespace qb::desktop::shell
