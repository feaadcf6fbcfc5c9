#include "tray/status_notifier.hpp"
#include "base/log.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

namespace velmo::tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The object data slot in which set_menu leaves an entry's id for menu_activated to read.
constexpr const char* kEntryIdKey = "velmo-entry-id";
constexpr int kWatcherTimeoutMs = 3000;
constexpr guint32 kNameDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;

// GDBus dispatches only the calls and property reads declared here. A property's type must match
// what property() builds for that name, and the interface name must equal kItemInterface, by which
// item_interface() finds it.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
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
</node>)xml";

// Removes the remote error name that GDBus puts in front of the message; this edits `error`
// itself.
std::string message_of(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept: GDBus holds on to the info of every registered object.
  static GDBusInterfaceInfo* info = [] {
    const GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
    return g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node.get(), kItemInterface));
  }();
  return info;
}

// Builds one (width, height, bytes) entry, or an empty array of the same type when `argb` is
// empty. The result is a floating reference, which the tuple or GDBus that receives it takes over.
GVariant* pixmaps(const std::vector<std::uint8_t>& argb, int width, int height) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// The process id keeps processes apart and the counter keeps trays within one process apart: the
// first tray of process 4242 becomes "org.kde.StatusNotifierItem-4242-1".
std::string next_bus_name() {
  static std::atomic<unsigned> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::vector<std::uint8_t> argb_pixmap(const config::Icon& icon) {
  // A negative side counts as 0, since casting it to size_t would give a huge number.
  const auto pixels = static_cast<std::size_t>(icon.width > 0 ? icon.width : 0) *
                      static_cast<std::size_t>(icon.height > 0 ? icon.height : 0);
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Alpha moves from last to first: 10 20 30 FF becomes FF 10 20 30. Writing single bytes gives
    // the same order on any machine.
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

StatusNotifierTray::StatusNotifierTray(StatusNotifierOptions options) : m_options(std::move(options)) {
  if (m_options.icon) m_pixmap = argb_pixmap(*m_options.icon);
}

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(StatusNotifierOptions options) {
  std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray(std::move(options)));
  VELMO_TRY(tray->start());
  return tray;
}

Result<void> StatusNotifierTray::start() {
  GError* raw = nullptr;
  m_bus = GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!m_bus) return Error{"no session bus: " + message_of(error.get())};

  static const GDBusInterfaceVTable vtable = {method_trampoline, property_trampoline, nullptr, {}};
  const std::string item_path(kItemPath);
  m_registration =
      g_dbus_connection_register_object(m_bus.get(), item_path.c_str(), item_interface(), &vtable, this, nullptr, &raw);
  error.reset(raw);
  if (m_registration == 0) return Error{"cannot put the tray icon on the bus: " + message_of(error.get())};

  const std::string menu_path(kMenuPath);
  m_menu_server = adopt(dbusmenu_server_new(menu_path.c_str()));
  VELMO_TRY(set_menu(m_options.menu));

  m_bus_name = next_bus_name();
  GVariantPtr owned(g_dbus_connection_call_sync(m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", m_bus_name.c_str(), kNameDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  error.reset(raw);
  if (!owned) return Error{"cannot take a bus name for the tray icon: " + message_of(error.get())};
  guint32 reply = 0;
  g_variant_get(owned.get(), "(u)", &reply);
  if (reply != kNamePrimaryOwner) return Error{"the tray icon's bus name is taken"};
  m_name_owned = true;

  // The host answers on its own; the wait is bounded, and the caller must know before it goes on
  // whether closing the window may hide it.
  GVariantPtr registered(g_dbus_connection_call_sync(
      m_bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs, nullptr, &raw));
  error.reset(raw);
  if (!registered) return Error{"no StatusNotifierWatcher on the session bus: " + message_of(error.get())};
  // A restarted tray host has forgotten the item: register again whenever a watcher comes back.
  m_watcher_watch = g_bus_watch_name_on_connection(m_bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   watcher_appeared, watcher_vanished, this, nullptr);
  return {};
}

// GDBus also reports a watcher that is already running, so an appearance counts only after a
// vanish. When the host restarts, the calls are false, then true, and one registration is sent.
void StatusNotifierTray::watcher_changed(bool present) {
  if (!present) {
    m_watcher_lost = true;
    return;
  }
  if (!m_watcher_lost) return;  // the watcher the item registered with, reported once at the start
  m_watcher_lost = false;
  g_dbus_connection_call(m_bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void StatusNotifierTray::watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) noexcept {
  static_cast<StatusNotifierTray*>(self)->watcher_changed(true);
}

void StatusNotifierTray::watcher_vanished(GDBusConnection*, const char*, gpointer self) noexcept {
  static_cast<StatusNotifierTray*>(self)->watcher_changed(false);
}

// Stops what can still call in before the members are destroyed: the watch, the menu signals, then
// the item object. The checks let it run on a tray whose start() stopped at any step.
StatusNotifierTray::~StatusNotifierTray() {
  if (m_watcher_watch != 0) g_bus_unwatch_name(m_watcher_watch);
  release_menu();
  m_menu_server.reset();
  if (m_bus && m_registration != 0) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
  // g_bus_get_sync returns a connection shared by the process, which may stay open after this
  // tray; the name would stay taken unless released.
  if (m_bus && m_name_owned)
    g_dbus_connection_call(m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
}

// Disconnects before dropping the reference, because the menu server may still hold the items and
// a late signal would then reach a tray that is gone. Does nothing when no menu was set.
void StatusNotifierTray::release_menu() noexcept {
  if (!m_menu_root) return;
  for (GList* child = dbusmenu_menuitem_get_children(m_menu_root.get()); child != nullptr; child = child->next)
    g_signal_handlers_disconnect_by_data(child->data, this);
  m_menu_root.reset();
}

Result<void> StatusNotifierTray::set_menu(std::vector<framework::TrayMenuEntry> entries) {
  auto root = adopt(dbusmenu_menuitem_new());
  if (!root) return Error{"cannot make a tray menu"};
  for (const auto& entry : entries) {
    auto item = adopt(dbusmenu_menuitem_new());
    if (!item) return Error{"cannot make a tray menu item"};
    if (entry.kind == framework::TrayMenuEntry::Kind::Separator) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.label).c_str());
      g_object_set_data_full(G_OBJECT(item.get()), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated_trampoline), this);
    }
    dbusmenu_menuitem_child_append(root.get(), item.get());
  }
  release_menu();
  m_menu_root = std::move(root);
  dbusmenu_server_set_root(m_menu_server.get(), m_menu_root.get());
  return {};
}

Result<void> StatusNotifierTray::set_tooltip(std::string_view tooltip) {
  m_options.tooltip = std::string(tooltip);
  GError* raw = nullptr;
  const std::string item_path(kItemPath);
  if (!g_dbus_connection_emit_signal(m_bus.get(), nullptr, item_path.c_str(), kItemInterface, "NewToolTip", nullptr,
                                     &raw)) {
    GErrorPtr error(raw);
    return Error{"cannot announce the tray tooltip: " + message_of(error.get())};
  }
  return {};
}

// An item without an id is ignored. The handler gets a view of the item's own string and must copy
// it to keep it.
void StatusNotifierTray::menu_activated(DbusmenuMenuitem* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
  if (id != nullptr && m_options.on_menu_event) m_options.on_menu_event(id);
}

// Returns a new floating value, or null for an unknown name, which property_trampoline turns into
// a bus error.
GVariant* StatusNotifierTray::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(m_options.id.c_str());
  if (name == "Title") return g_variant_new_string(m_options.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap")
    return pixmaps(m_pixmap, m_options.icon ? m_options.icon->width : 0, m_options.icon ? m_options.icon->height : 0);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({}, 0, 0);
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  // The fields are icon name, icon picture, title and description; the tooltip text goes in as the
  // title.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}, 0, 0), m_options.tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates, the menu is secondary
  if (name == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
  return nullptr;
}

void StatusNotifierTray::method_trampoline(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                           GVariant*, GDBusMethodInvocation* invocation, gpointer self) noexcept {
  const std::string_view name(method);
  auto event = TrayIconEvent::Activate;
  if (name == "SecondaryActivate") event = TrayIconEvent::SecondaryActivate;
  if (name == "ContextMenu") event = TrayIconEvent::ContextMenu;
  if (name == "Scroll") event = TrayIconEvent::Scroll;
  // Answered first: a handler that ends the loop must not leave the host waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  try {
    auto& tray = *static_cast<StatusNotifierTray*>(self);
    if (tray.m_options.on_icon_event) tray.m_options.on_icon_event(event);
  } catch (...) {
    log_error("tray: the icon's handler threw");
  }
}

// A null result must come with `error` set, so an unknown name and an exception both end at the
// same error.
GVariant* StatusNotifierTray::property_trampoline(GDBusConnection*, const char*, const char*, const char*,
                                                  const char* name, GError** error, gpointer self) noexcept {
  try {
    if (GVariant* value = static_cast<const StatusNotifierTray*>(self)->property(name)) return value;
  } catch (...) {
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void StatusNotifierTray::activated_trampoline(DbusmenuMenuitem* item, guint, gpointer self) noexcept {
  try {
    static_cast<StatusNotifierTray*>(self)->menu_activated(item);
  } catch (...) {
    log_error("tray: the menu's handler threw");
  }
}

}  // namespace velmo::tray
