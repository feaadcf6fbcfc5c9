#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gobject_ptr.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "framework/tray_icon.hpp"
#include "tray/tray_menu.hpp"

#include <gio/gio.h>

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace velmo::tray {

// The object paths of the item and of its menu on the bus.
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";

// `icon` (RGBA rows) as a StatusNotifierItem pixmap: ARGB32 in network byte order. Empty when the
// size does not match the pixels.
std::vector<std::uint8_t> argb_pixmap(const config::Icon& icon);

// A menu label for the dbusmenu protocol, which reads "_" as an access-key mark: every "_" doubled,
// so the text shows exactly as given.
std::string dbusmenu_label(std::string_view text);

struct StatusNotifierOptions {
  std::string id;     // the item's Id: the application identifier
  std::string title;  // the item's Title
  std::string tooltip;
  std::optional<config::Icon> icon;  // none, or a broken one: the item has no picture
  std::vector<framework::TrayMenuEntry> menu;
  std::function<void(TrayIconEvent)> on_icon_event;
  std::function<void(std::string_view id)> on_menu_event;
};

// A tray icon as a StatusNotifierItem on the session bus, its menu exported over dbusmenu. Lives on
// the main thread: the bus calls of the tray host are answered in the default main context.
class StatusNotifierTray final : public framework::TrayIcon {
 public:
  // Puts the item on the session bus and registers it with the StatusNotifierWatcher, the tray
  // host's side. Fails without a session bus or without a watcher, which is a desktop with no tray;
  // the error text says which. Blocks for at most a few seconds on the watcher's answer.
  static Result<std::unique_ptr<StatusNotifierTray>> create(StatusNotifierOptions options);
  ~StatusNotifierTray() override;

  Result<void> set_menu(std::vector<framework::TrayMenuEntry> entries) override;
  Result<void> set_tooltip(std::string_view tooltip) override;

  // The well-known name the item was registered under.
  const std::string& bus_name() const { return m_bus_name; }

 private:
  explicit StatusNotifierTray(StatusNotifierOptions options);
  Result<void> start();
  void release_menu() noexcept;
  void menu_activated(DbusmenuMenuitem* item);
  void watcher_changed(bool present);

  static void method_trampoline(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer self) noexcept;
  static GVariant* property_trampoline(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                       const char* name, GError** error, gpointer self) noexcept;
  static void watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self) noexcept;
  static void watcher_vanished(GDBusConnection*, const char* name, gpointer self) noexcept;
  static void activated_trampoline(DbusmenuMenuitem* item, guint timestamp, gpointer self) noexcept;
  GVariant* property(std::string_view name) const;

  StatusNotifierOptions m_options;
  std::vector<std::uint8_t> m_pixmap;
  std::string m_bus_name;
  GObjectPtr<GDBusConnection> m_bus;
  unsigned m_registration = 0;  // the item object on m_bus; 0 when not registered
  bool m_name_owned = false;
  unsigned m_watcher_watch = 0;  // follows the watcher's name; 0 when not watching
  bool m_watcher_lost = false;   // the watcher went away since the item was last registered
  GObjectPtr<DbusmenuServer> m_menu_server;
  GObjectPtr<DbusmenuMenuitem> m_menu_root;  // its children's signals carry `this`
};

}  // namespace velmo::tray
