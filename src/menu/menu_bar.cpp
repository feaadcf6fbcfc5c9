/*
 * Builds the GTK menu bar from the menu model and carries out what its items do. make_menu_bar
 * creates a menu for each submenu and lets make_item connect every item that is not a separator to
 * activate_trampoline, with an ItemAction of its own as data. On activation an own item reports
 * its id through the shared MenuBarActions, while a standard one goes to run_standard, which acts
 * on the window or the web view. build_app_menu prepares model and actions once and registers the
 * callback that makes a bar for a window.
 */
#include "menu/menu_bar.hpp"
#include "base/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace velmo::menu {
namespace {

// What one item needs when it is chosen. The item is a copy, so it does not depend on the model;
// the window and view are plain pointers that own nothing.
struct ItemAction {
  BuiltItem item;
  GtkWindow* window;    // holds the menu bar, so it outlives the item
  WebKitWebView* view;  // a sibling of the menu bar in the same window
  std::shared_ptr<const MenuBarActions> actions;
};

void run_standard(const ItemAction& action) {
  // Set by the editing commands alone; every other case returns from the switch, so the call at
  // the end does not see null.
  const char* editing = nullptr;
  switch (action.item.standard) {
    case StandardItem::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case StandardItem::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case StandardItem::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case StandardItem::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case StandardItem::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case StandardItem::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case StandardItem::Minimize:
      return gtk_window_iconify(action.window);
    case StandardItem::Maximize:
      if (gtk_window_is_maximized(action.window)) return gtk_window_unmaximize(action.window);
      return gtk_window_maximize(action.window);
    // The ordinary close request, so the window's close handlers decide between hiding and closing.
    case StandardItem::CloseWindow:
      return gtk_window_close(action.window);
    case StandardItem::Quit:
      if (action.actions->quit) action.actions->quit();
      return;
  }
  if (action.view != nullptr) webkit_web_view_execute_editing_command(action.view, editing);
}

void activate_trampoline(GtkMenuItem*, gpointer data) noexcept {
  const auto& action = *static_cast<const ItemAction*>(data);
  // GTK's C code calls this function, and an exception must not pass through C frames. As the
  // function is noexcept, one that escaped would end the program.
  try {
    if (action.item.kind == MenuEntry::Kind::Own) {
      if (action.actions->on_item) action.actions->on_item(action.item.id);
    } else {
      run_standard(action);
    }
  } catch (...) {
    log_error("menu: an item's handler threw");
  }
}

// GLib calls this when the signal connection is destroyed, which also releases the item's share of
// the actions.
void free_action(gpointer data, GClosure*) noexcept {
  delete static_cast<ItemAction*>(data);
}

GtkWidget* make_item(const BuiltItem& item, GtkWindow* window, WebKitWebView* view, GtkAccelGroup* accelerators,
                     const std::shared_ptr<const MenuBarActions>& actions) {
  // Returns before the signal is connected, so a separator never reaches the trampoline and its
  // else branch means a standard item.
  if (item.kind == MenuEntry::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = item.mnemonic ? gtk_menu_item_new_with_mnemonic(item.label.c_str())
                                    : gtk_menu_item_new_with_label(item.label.c_str());
  if (item.accelerator) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(item.accelerator->c_str(), &key, &modifiers);
    // A text GTK cannot read leaves the item without accelerator.
    if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
  }
  // The item owns its action: freed when the widget goes, with the window.
  g_signal_connect_data(widget, "activate", G_CALLBACK(activate_trampoline),
                        new ItemAction{item, window, view, actions}, free_action, GConnectFlags(0));
  return widget;
}

}  // namespace

GObjectPtr<GtkWidget> make_menu_bar(const std::vector<BuiltSubmenu>& menu, GtkWindow* window, WebKitWebView* view,
                                    std::shared_ptr<const MenuBarActions> actions) {
  // One group serves all submenus. The window keeps its own reference to it, so the accelerators
  // go on working after this local pointer is gone.
  auto accelerators = adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window, accelerators.get());
  auto bar = adopt(gtk_menu_bar_new());
  for (const auto& submenu : menu) {
    // The submenu widgets belong to their parents once attached or appended, so only the bar
    // itself is handed to the caller.
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
    GtkWidget* items = gtk_menu_new();
    for (const auto& item : submenu.items)
      gtk_menu_shell_append(GTK_MENU_SHELL(items), make_item(item, window, view, accelerators.get(), actions));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar.get()), top);
  }
  gtk_widget_show_all(bar.get());
  return bar;
}

void build_app_menu(framework::Application& app, std::function<void(std::string_view id)> on_item) {
  // Shared by all windows' bars, so a later window shows the labels as they were translated here.
  auto model = std::make_shared<const std::vector<BuiltSubmenu>>(build_menu_model());
  // The quit action holds a reference to app, so app must outlive every menu bar.
  auto actions = std::make_shared<const MenuBarActions>(MenuBarActions{std::move(on_item), [&app] { app.exit(0); }});
  app.set_menu_bar([model, actions](framework::Window& window) {
    return make_menu_bar(*model, GTK_WINDOW(window.gtk_window()), window.web_view(), actions);
  });
}

}  // namespace velmo::menu
