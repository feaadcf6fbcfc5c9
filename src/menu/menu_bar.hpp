#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/gobject_ptr.hpp"
#include "framework/application.hpp"
#include "menu/app_menu.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velmo::menu {

// What the menu's items do beyond the window they sit in.
struct MenuBarActions {
  std::function<void(std::string_view id)> on_item;  // an own item was chosen, by click or accelerator
  std::function<void()> quit;
};

// A menu bar showing `menu`; its accelerators go into a group attached to `window`, so they work
// while that window is shown and has the keyboard focus. The standard items act on `window` and on
// `view` (null: the edit items do nothing). Main thread; the items keep `actions` alive.
GObjectPtr<GtkWidget> make_menu_bar(const std::vector<BuiltSubmenu>& menu, GtkWindow* window, WebKitWebView* view,
                                    std::shared_ptr<const MenuBarActions> actions);

// Sets the application menu: every window the application creates from now on shows it above its
// web view. `on_item` receives the id of each own item chosen; quit ends the loop with 0. The labels
// are translated now. Main thread, before the windows are created.
void build_app_menu(framework::Application& app, std::function<void(std::string_view id)> on_item);

}  // namespace velmo::menu
