#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/app_handle.hpp"

namespace velmo::menu {

// The toolkit's own items: they act on the window or its web view and report no id.
enum class StandardItem { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, Quit };

// One line of a submenu as the program describes it.
struct MenuEntry {
  enum class Kind { Own, Standard, Separator };
  Kind kind = Kind::Separator;
  std::string_view action;       // Own: the action name the interface receives
  std::string_view label_key;    // Own, and Standard with a label of ours; empty: the toolkit's label
  std::string_view accelerator;  // Own: "CmdOrCtrl+N" notation; empty: none
  StandardItem standard = StandardItem::Undo;
};

struct SubmenuEntry {
  std::string_view label_key;
  std::vector<MenuEntry> entries;
};

// File, Edit, View, Window and Help, each top to bottom.
const std::vector<SubmenuEntry>& app_menu_table();

// The 21 action names of the own items, in menu order.
std::span<const std::string_view> menu_actions();
bool is_menu_action(std::string_view name);

// "CmdOrCtrl+Shift+R" → "<Control><Shift>r", the GTK accelerator text; nothing for a text that
// names an unknown modifier or key, or no key. "CmdOrCtrl" is Ctrl here.
std::optional<std::string> gtk_accelerator(std::string_view text);

// A menu item ready for the toolkit: labels translated, accelerators converted.
struct BuiltItem {
  MenuEntry::Kind kind = MenuEntry::Kind::Separator;
  std::string id;     // Own: "app:" and the action name
  std::string label;  // plain text; a Standard item's default label marks its access key with "_"
  bool mnemonic = false;
  std::optional<std::string> accelerator;  // GTK accelerator text
  StandardItem standard = StandardItem::Undo;
};

struct BuiltSubmenu {
  std::string label;
  std::vector<BuiltItem> items;
};

// The whole menu with the texts of the translation table now.
std::vector<BuiltSubmenu> build_menu_model();

// The application's menu-event handler: for an "app:" id of one of the 21 actions, reveals the main
// window and sends the action name to the interface as "menu://action"; anything else is ignored.
void on_menu_action(framework::AppHandle& app, std::string_view id);

}  // namespace velmo::menu
