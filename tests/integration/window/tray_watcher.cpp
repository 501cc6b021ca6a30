/*
 * Plays the desktop panel's side of a tray icon on the session bus: it owns the watcher name,
 * records the items that register, and reads and clicks their menus. start() opens the connection
 * and launches a thread with its own GLib loop, then waits until that thread has the name or has
 * failed. Callbacks on that thread fill items_ and layout_updates_ under mu_ and signal changed_,
 * which the waiting methods sleep on. menu() and click() make blocking calls to the item from the
 * caller's thread, so start() has to succeed first.
 */
#include "tests/integration/window/tray_watcher.h"

namespace qb::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks calls against this description before on_call and on_property run, so they can
// unpack arguments without checking the types themselves.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
constexpr int kCallLimitMs = 10000;

// Takes ownership of `error`: the message is copied before the error is freed, and null is
// accepted.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Reads one (ia{sv}av) node and, by recursion, its children, each boxed in a variant. A property
// that is absent or of another type leaves its field at the default.
TrayMenuEntry read_entry(GVariant* node) {
  TrayMenuEntry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  entry.id = id;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(props, "type", "&s", &text))
    entry.separator = std::string(text) == "separator";
  if (g_variant_lookup(props, "children-display", "&s", &text))
    entry.submenu = std::string(text) == "submenu";
  // GLib writes a gboolean, which is an int, so the address of a bool would not do here.
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    entry.children.push_back(read_entry(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

}  // namespace

TrayWatcher::~TrayWatcher() {
  // The thread still uses the context and connection while it cleans up, so it is joined before
  // they are released. The null checks cover a watcher that was not started or got no bus.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

std::optional<std::string> TrayWatcher::start() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) return take_error(error);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  // ready_ means that the attempt is over, not that it worked; failure_ tells which. The predicate
  // also covers a thread that reported before this wait began.
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }))
    return std::string("the watcher did not get its name in time");
  return failure_;
}

void TrayWatcher::run() {
  // GDBus delivers callbacks to the context that is the thread's default when they are registered,
  // so this comes before the registrations; loop_ runs that same context.
  g_main_context_push_thread_default(context_);
  auto fail = [this](std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
    ready_ = true;
    changed_.notify_all();
  };
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (node == nullptr) {
    fail(take_error(error));
    g_main_context_pop_thread_default(context_);
    return;
  }
  static const GDBusInterfaceVTable kVtable{
      &TrayWatcher::on_call, &TrayWatcher::on_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(bus_, kWatcherPath, node->interfaces[0],
                                                    &kVtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (registration_ == 0) {
    fail(take_error(error));
    g_main_context_pop_thread_default(context_);
    return;
  }
  // No sender is given, so updates from every item on the bus are recorded. Subscribing before the
  // name is taken keeps a tray that reacts to the name from announcing a menu unheard.
  layout_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        auto* self = static_cast<TrayWatcher*>(data);
        guint32 revision = 0;
        g_variant_get(parameters, "(ui)", &revision, nullptr);
        std::lock_guard lock(self->mu_);
        self->layout_updates_.push_back(revision);
        self->changed_.notify_all();
      },
      this, nullptr);
  // The object is already exported when the name appears, so a tray can register at once. Without
  // queueing, a name held by another watcher is reported as lost straight away.
  owner_ = g_bus_own_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<TrayWatcher*>(data);
        std::lock_guard lock(self->mu_);
        self->ready_ = true;
        self->changed_.notify_all();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<TrayWatcher*>(data);
        std::lock_guard lock(self->mu_);
        // Losing the name before ready_ means it was never obtained; a later loss is not a failure
        // to start.
        if (!self->ready_) self->failure_ = "the watcher's name is taken";
        self->ready_ = true;
        self->changed_.notify_all();
      },
      this, nullptr);
  g_main_loop_run(loop_);
  // Reached once the destructor has quit the loop. The callbacks hold `this`, so they are
  // withdrawn before the object goes, and the name is free for the next watcher.
  g_bus_unown_name(owner_);
  g_dbus_connection_signal_unsubscribe(bus_, layout_subscription_);
  g_dbus_connection_unregister_object(bus_, registration_);
  g_main_context_pop_thread_default(context_);
}

void TrayWatcher::on_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                          const char* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // An item names its object path (on the caller's connection) or its own bus name.
    TrayItem item =
        service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    g_dbus_connection_emit_signal(
        bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
        g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
    std::lock_guard lock(self->mu_);
    self->items_.push_back(std::move(item));
    self->changed_.notify_all();
  }
  // A null value sends an empty reply, also for RegisterStatusNotifierHost. The item is stored by
  // now, so wait_item finds it as soon as the tray's call has returned.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayWatcher::on_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError**, gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->mu_);
  for (const auto& item : self->items_)
    g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&list);
}

// The item stays in the list, so calling again returns the same first one at once.
std::optional<TrayItem> TrayWatcher::wait_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

std::optional<std::string> TrayWatcher::menu_path(const TrayItem& item, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (reply == nullptr) {
    *error = take_error(failure);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // g_variant_get_string also accepts an object path, the type of this property; the copy outlives
  // the variants.
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

// Takes the oldest update out, unlike wait_item, so each call gets a different one. Updates that
// came before the call count too.
std::optional<std::uint32_t> TrayWatcher::wait_layout_update(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return !layout_updates_.empty(); }))
    return std::nullopt;
  const std::uint32_t revision = layout_updates_.front();
  layout_updates_.erase(layout_updates_.begin());
  return revision;
}

// An empty result is either a failed call or an empty menu. `error` is written only on failure and
// must not be null; `revision` may be.
std::vector<TrayMenuEntry> TrayWatcher::menu(const TrayItem& item, std::string* error,
                                             std::uint32_t* revision) {
  auto path = menu_path(item, error);
  if (!path) return {};
  GError* failure = nullptr;
  // Asks for entry 0, the root, with -1 for unlimited depth and an empty list for all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new_parsed("(0, -1, @as [])"), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (reply == nullptr) {
    *error = take_error(failure);
    return {};
  }
  guint32 read_revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &read_revision, &root);
  if (revision != nullptr) *revision = read_revision;
  auto entries = read_entry(root).children;
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// True means that the item took the event without an error, not that its handler ran: clicking a
// disabled entry gives true as well.
bool TrayWatcher::click(const TrayItem& item, int id, std::string* error) {
  auto path = menu_path(item, error);
  if (!path) return false;
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (reply == nullptr) {
    *error = take_error(failure);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace qb::testing
