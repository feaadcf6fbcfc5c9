/*
 * Describes the application menu as a fixed table, turns it into a model the toolkit code can
 * show, and routes chosen items back to the interface. build_menu_model walks app_menu_table,
 * translates the labels, converts accelerators with gtk_accelerator and prefixes each own action
 * with "app:". on_menu_action undoes that prefix and accepts only names listed in kActions, so an
 * own item of the table works only if its action is in that list too.
 */
#include "menu/app_menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "config/main_label.hpp"
#include "i18n/translate.hpp"

namespace velmo::menu {
namespace {

using Kind = MenuEntry::Kind;

// The Undo given here only fills the field; standard is acted on for entries of kind Standard
// alone.
constexpr MenuEntry own(std::string_view action, std::string_view label_key, std::string_view accelerator = {}) {
  return MenuEntry{Kind::Own, action, label_key, accelerator, StandardItem::Undo};
}
// With no label key the entry takes the text of defaults_of. Its accelerator is left empty because
// the model takes that from defaults_of as well.
constexpr MenuEntry standard(StandardItem item, std::string_view label_key = {}) {
  return MenuEntry{Kind::Standard, {}, label_key, {}, item};
}
constexpr MenuEntry separator() {
  return MenuEntry{};
}

// The allow list of on_menu_action. A new own item needs its action both here and in
// app_menu_table; with the table entry alone the item is shown but choosing it does nothing. The
// array size must grow with the list.
constexpr std::array<std::string_view, 21> kActions = {
    "compose",    "reply",     "reply-all",    "forward",      "settings",     "search",     "go:inbox",
    "go:starred", "go:sent",   "go:drafts",    "go:archive",   "go:spam",      "go:trash",   "go:outbox",
    "refresh",    "shortcuts", "help:support", "help:get-app", "help:privacy", "help:terms", "about"};

struct StandardDefaults {
  std::string_view label;        // with its access key marked by "_"
  std::string_view accelerator;  // GTK notation; empty: none
};

// GTK's customary texts and keys for these commands.
StandardDefaults defaults_of(StandardItem item) {
  switch (item) {
    case StandardItem::Undo:
      return {"_Undo", "<Control>z"};
    case StandardItem::Redo:
      return {"_Redo", "<Control><Shift>z"};
    case StandardItem::Cut:
      return {"Cu_t", "<Control>x"};
    case StandardItem::Copy:
      return {"_Copy", "<Control>c"};
    case StandardItem::Paste:
      return {"_Paste", "<Control>v"};
    case StandardItem::SelectAll:
      return {"Select _All", "<Control>a"};
    // Empty accelerators: build_menu_model then leaves the item's accelerator unset.
    case StandardItem::Minimize:
      return {"_Minimize", {}};
    case StandardItem::Maximize:
      return {"Ma_ximize", {}};
    case StandardItem::CloseWindow:
      return {"_Close Window", "<Control>w"};
    case StandardItem::Quit:
      return {"_Quit", "<Control>q"};
  }
  return {};
}

// The GDK key name of the last part of an accelerator text, or empty.
std::string key_name(std::string_view key) {
  // A single character is looked up as typed, so a lone "f" is the letter key and never reaches
  // the function key test below.
  if (key.size() == 1) {
    const char c = key[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    // Letters are given in lower case; Shift is expressed by its modifier alone, so "R" and "r"
    // name the same key.
    if (c >= 'A' && c <= 'Z') return std::string(1, ascii_lower(c));
    static constexpr std::pair<char, std::string_view> kPunctuation[] = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'-', "minus"},       {'=', "equal"},       {'`', "grave"}};
    for (const auto& [ch, name] : kPunctuation)
      if (ch == c) return std::string(name);
    return {};
  }
  const auto lower = ascii_lowered(key);
  // Function keys F1 to F24. "f12" counts up 1, then 12, and gives "F12"; "f25" is out of range
  // and "f05" is refused for its leading zero.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return {};
      number = number * 10 + (lower[i] - '0');
    }
    if (number < 1 || number > 24 || lower[1] == '0') return {};
    return "F" + lower.substr(1);
  }
  // Several spellings may lead to one key, as "enter" and "return" do. The plus key must be
  // written "plus", because gtk_accelerator takes each "+" as the end of a modifier.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"enter", "Return"},        {"return", "Return"}, {"escape", "Escape"},
      {"esc", "Escape"},          {"space", "space"},   {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
      {"home", "Home"},           {"end", "End"},       {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},  {"up", "Up"},         {"down", "Down"},
      {"left", "Left"},           {"right", "Right"},   {"plus", "plus"}};
  for (const auto& [name, gdk] : kNamed)
    if (name == lower) return std::string(gdk);
  return {};
}

}  // namespace

const std::vector<SubmenuEntry>& app_menu_table() {
  // Built once, on the first call, and kept for the whole run. The entries only view string
  // literals, so they stay valid, and they hold label keys instead of texts, so the table does not
  // depend on the language.
  static const std::vector<SubmenuEntry> table = {
      {"menu.file",
       {own("compose", "menu.newMessage", "CmdOrCtrl+N"), separator(), own("reply", "menu.reply", "CmdOrCtrl+R"),
        own("reply-all", "menu.replyAll", "CmdOrCtrl+Shift+R"), own("forward", "menu.forward", "CmdOrCtrl+Shift+F"),
        separator(), own("settings", "menu.settings", "CmdOrCtrl+,"), separator(),
        standard(StandardItem::CloseWindow, "menu.closeWindow"), standard(StandardItem::Quit, "menu.quit")}},
      {"menu.edit",
       {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
        standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll), separator(),
        own("search", "menu.search", "CmdOrCtrl+K")}},
      {"menu.view",
       {own("go:inbox", "menu.go.inbox"), own("go:starred", "menu.go.starred"), own("go:sent", "menu.go.sent"),
        own("go:drafts", "menu.go.drafts"), own("go:archive", "menu.go.archive"), own("go:spam", "menu.go.spam"),
        own("go:trash", "menu.go.trash"), own("go:outbox", "menu.go.outbox"), separator(),
        own("refresh", "menu.refresh", "CmdOrCtrl+Shift+N")}},
      {"menu.window", {standard(StandardItem::Minimize), standard(StandardItem::Maximize)}},
      {"menu.help",
       {own("shortcuts", "menu.shortcuts", "CmdOrCtrl+/"), separator(), own("help:support", "menu.support"),
        own("help:get-app", "menu.getApp"), separator(), own("help:privacy", "menu.privacy"),
        own("help:terms", "menu.terms"), separator(), own("about", "menu.about")}},
  };
  return table;
}

std::span<const std::string_view> menu_actions() {
  return kActions;
}

bool is_menu_action(std::string_view name) {
  return std::find(kActions.begin(), kActions.end(), name) != kActions.end();
}

std::optional<std::string> gtk_accelerator(std::string_view text) {
  // One flag for each modifier, so their order and repetition in the text do not matter:
  // "Shift+Ctrl+Ctrl+R" also becomes "<Control><Shift>r".
  bool control = false, shift = false, alt = false, super = false;
  while (true) {
    // Each round takes the part before the next "+" as a modifier; what remains after the last one
    // is the key. "CmdOrCtrl+Shift+R" sets control, then shift, and leaves "R". "Ctrl++" fails,
    // since its second round finds an empty modifier.
    const auto plus = text.find('+');
    if (plus == std::string_view::npos) break;
    const auto modifier = ascii_lowered(text.substr(0, plus));
    text.remove_prefix(plus + 1);
    if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "ctrl" || modifier == "control")
      control = true;
    else if (modifier == "shift")
      shift = true;
    else if (modifier == "alt" || modifier == "option")
      alt = true;
    else if (modifier == "super" || modifier == "cmd" || modifier == "command" || modifier == "meta")
      super = true;
    else
      return std::nullopt;
  }
  const auto key = key_name(text);
  // Also reached by a text that ends in "+", such as "Ctrl+", whose key is empty.
  if (key.empty()) return std::nullopt;
  std::string out;
  if (control) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

std::vector<BuiltSubmenu> build_menu_model() {
  std::vector<BuiltSubmenu> menu;
  for (const auto& submenu : app_menu_table()) {
    BuiltSubmenu built{i18n::translate(submenu.label_key), {}};
    for (const auto& entry : submenu.entries) {
      BuiltItem item;
      // A separator gets nothing beyond its kind and the default standard value; its id and label
      // stay empty.
      item.kind = entry.kind;
      item.standard = entry.standard;
      if (entry.kind == Kind::Own) {
        item.id = "app:" + std::string(entry.action);
        item.label = i18n::translate(entry.label_key);
        // An accelerator text that cannot be converted leaves the item without a key but still in
        // the menu.
        if (!entry.accelerator.empty()) item.accelerator = gtk_accelerator(entry.accelerator);
      } else if (entry.kind == Kind::Standard) {
        const auto defaults = defaults_of(entry.standard);
        // Only the default labels mark an access key with "_". A translated label is shown
        // literally, so an underscore in it stays an underscore.
        item.mnemonic = entry.label_key.empty();
        item.label = item.mnemonic ? std::string(defaults.label) : i18n::translate(entry.label_key);
        if (!defaults.accelerator.empty()) item.accelerator = std::string(defaults.accelerator);
      }
      built.items.push_back(std::move(item));
    }
    menu.push_back(std::move(built));
  }
  return menu;
}

void on_menu_action(framework::AppHandle& app, std::string_view id) {
  constexpr std::string_view kPrefix = "app:";
  if (!id.starts_with(kPrefix)) return;
  const auto action = id.substr(kPrefix.size());
  // Checked before the window is touched, so an unknown name such as "app:foo" neither reveals the
  // window nor reaches the interface.
  if (!is_menu_action(action)) return;
  app.reveal_main_window();
  (void)app.emit(config::kMainLabel, "menu://action", Json(std::string(action)));
}

}  // namespace velmo::menu
