/*
 * Checks the application menu as plain data, the conversion of shortcuts to GTK's notation, and
 * what choosing an item does to the application. The ids tie these together: an own item has
 * "app:" and an action name as its id, and the handler sends that name to the main window. A fake
 * application counts reveals and records events, so the handler can be tested without a window.
 */
#include "menu/app_menu.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace {

using velmo::menu::BuiltItem;
using Kind = velmo::menu::MenuEntry::Kind;

// One line of the expected menu: own items by id, standard items by label, separators as "-".
struct Row {
  Kind kind;
  // For an own item this must equal the whole id, prefix included. For a separator it serves only
  // the trace output.
  const char* id_or_label;
  const char* accelerator;  // nullptr: none
};

TEST(AppMenu, HasTheItemsLabelsAndAcceleratorsOfEachSubmenuInOrder) {
  struct Submenu {
    const char* label;
    std::vector<Row> rows;
  };
  const Row sep{Kind::Separator, "-", nullptr};
  // Order counts as much as content, since rows are compared by index. An underscore in a standard
  // label marks the mnemonic letter for GTK, and punctuation keys go by their GTK names, comma and
  // slash.
  const std::vector<Submenu> expected = {
      {"File",
       {{Kind::Own, "app:compose", "<Control>n"},
        sep,
        {Kind::Own, "app:reply", "<Control>r"},
        {Kind::Own, "app:reply-all", "<Control><Shift>r"},
        {Kind::Own, "app:forward", "<Control><Shift>f"},
        sep,
        {Kind::Own, "app:settings", "<Control>comma"},
        sep,
        {Kind::Standard, "Close Window", "<Control>w"},
        {Kind::Standard, "Quit Velmo Mail", "<Control>q"}}},
      {"Edit",
       {{Kind::Standard, "_Undo", "<Control>z"},
        {Kind::Standard, "_Redo", "<Control><Shift>z"},
        sep,
        {Kind::Standard, "Cu_t", "<Control>x"},
        {Kind::Standard, "_Copy", "<Control>c"},
        {Kind::Standard, "_Paste", "<Control>v"},
        {Kind::Standard, "Select _All", "<Control>a"},
        sep,
        {Kind::Own, "app:search", "<Control>k"}}},
      {"View",
       {{Kind::Own, "app:go:inbox", nullptr},
        {Kind::Own, "app:go:starred", nullptr},
        {Kind::Own, "app:go:sent", nullptr},
        {Kind::Own, "app:go:drafts", nullptr},
        {Kind::Own, "app:go:archive", nullptr},
        {Kind::Own, "app:go:spam", nullptr},
        {Kind::Own, "app:go:trash", nullptr},
        {Kind::Own, "app:go:outbox", nullptr},
        sep,
        {Kind::Own, "app:refresh", "<Control><Shift>n"}}},
      {"Window", {{Kind::Standard, "_Minimize", nullptr}, {Kind::Standard, "Ma_ximize", nullptr}}},
      {"Help",
       {{Kind::Own, "app:shortcuts", "<Control>slash"},
        sep,
        {Kind::Own, "app:help:support", nullptr},
        {Kind::Own, "app:help:get-app", nullptr},
        sep,
        {Kind::Own, "app:help:privacy", nullptr},
        {Kind::Own, "app:help:terms", nullptr},
        sep,
        {Kind::Own, "app:about", nullptr}}},
  };

  const auto menu = velmo::menu::build_menu_model();
  // The loop uses one index for both lists, so it must not start when their sizes differ; an
  // EXPECT would let it read past the end. The same holds for the rows of each submenu.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t s = 0; s < menu.size(); ++s) {
    SCOPED_TRACE(expected[s].label);
    EXPECT_EQ(menu[s].label, expected[s].label);
    ASSERT_EQ(menu[s].items.size(), expected[s].rows.size());
    for (std::size_t i = 0; i < menu[s].items.size(); ++i) {
      const BuiltItem& item = menu[s].items[i];
      const Row& row = expected[s].rows[i];
      SCOPED_TRACE(row.id_or_label);
      ASSERT_EQ(item.kind, row.kind);
      if (row.kind == Kind::Own) {
        EXPECT_EQ(item.id, row.id_or_label);
      }
      if (row.kind == Kind::Standard) {
        EXPECT_EQ(item.label, row.id_or_label);
        // A standard item carries no id, so it holds no action name for on_menu_action.
        EXPECT_TRUE(item.id.empty());
      }
      // First both sides must agree on whether there is an accelerator. The texts are compared
      // only when both have one, so neither an empty optional nor a null pointer is read.
      EXPECT_EQ(item.accelerator.has_value(), row.accelerator != nullptr);
      if (item.accelerator && row.accelerator) {
        EXPECT_EQ(*item.accelerator, row.accelerator);
      }
    }
  }
}

TEST(AppMenu, OwnItemsCarryTheirTranslatedLabelsAndTheTwentyOneActions) {
  std::vector<std::string> actions, labels;
  for (const auto& submenu : velmo::menu::build_menu_model())
    for (const auto& item : submenu.items)
      if (item.kind == Kind::Own) {
        // Cuts off the four characters of "app:", so "app:go:inbox" leaves "go:inbox", colon
        // included.
        actions.push_back(item.id.substr(4));
        labels.push_back(item.label);
        EXPECT_FALSE(item.mnemonic) << item.id;
      }
  // The two iterators come from separate calls, so menu_actions() must refer to one lasting list
  // and not build a new one each time.
  const std::vector<std::string> expected_actions(velmo::menu::menu_actions().begin(),
                                                  velmo::menu::menu_actions().end());
  EXPECT_EQ(actions, expected_actions);
  // File has 5 own items, Edit 1, View 9 and Help 6, while Window has none. A new item needs its
  // action at the same place in menu_actions(), and this count and the labels below change with
  // it.
  EXPECT_EQ(actions.size(), 21u);
  const std::vector<std::string> expected_labels = {"New Message",        "Reply",
                                                    "Reply All",          "Forward",
                                                    "Settings…",          "Search Mail",
                                                    "Go to Inbox",        "Go to Starred",
                                                    "Go to Sent",         "Go to Drafts",
                                                    "Go to Archive",      "Go to Spam",
                                                    "Go to Trash",        "Go to Outbox",
                                                    "Check for New Mail", "Keyboard Shortcuts",
                                                    "Help and Support",   "Get Velmo Mail on Other Devices",
                                                    "Privacy Policy",     "Terms of Use",
                                                    "About Velmo Mail"};
  EXPECT_EQ(labels, expected_labels);
}

TEST(GtkAccelerator, ConvertsTheCmdOrCtrlNotationAndRefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: no accelerator
  };
  // Modifiers come out in a fixed order whatever the input: "Shift+CmdOrCtrl+r" gives
  // <Control><Shift>r. Letters are lowered and function keys keep their capital. One unknown part,
  // such as Hyper or NN, refuses the whole text, as do F0 and F25. A plus sign only separates, so
  // "CmdOrCtrl++" names no key.
  const Case cases[] = {
      {"CmdOrCtrl+N", "<Control>n"},
      {"CmdOrCtrl+Shift+R", "<Control><Shift>r"},
      {"Shift+CmdOrCtrl+r", "<Control><Shift>r"},
      {"commandorcontrol+,", "<Control>comma"},
      {"CmdOrCtrl+/", "<Control>slash"},
      {"Ctrl+Alt+F12", "<Control><Alt>F12"},
      {"F1", "F1"},
      {"Super+Space", "<Super>space"},
      {"CmdOrCtrl+", nullptr},
      {"CmdOrCtrl+NN", nullptr},
      {"Hyper+N", nullptr},
      {"CmdOrCtrl+F0", nullptr},
      {"CmdOrCtrl+F25", nullptr},
      {"CmdOrCtrl++", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = velmo::menu::gtk_accelerator(c.text);
    // Checked apart from the value, so that a refusal where a result was expected is reported, and
    // the other way round.
    EXPECT_EQ(got.has_value(), c.expected != nullptr);
    if (got && c.expected) {
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(OnMenuAction, RevealsAndSendsTheActionNameForOwnIdsOnly) {
  for (auto action : velmo::menu::menu_actions()) {
    // Each action gets a fake of its own, so the counts start at zero and one event cannot hide
    // another.
    velmo::testing::FakeApp app;
    velmo::menu::on_menu_action(app, "app:" + std::string(action));
    SCOPED_TRACE(std::string(action));
    EXPECT_EQ(app.reveals, 1);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].label, "main");
    EXPECT_EQ(app.events[0].name, "menu://action");
    // The payload is the bare name as a JSON string: the id "app:compose" sends "compose".
    EXPECT_EQ(app.events[0].payload, velmo::Json(std::string(action)));
  }

  // Only the exact prefix and a listed action pass. Another case, a trailing blank, a missing or
  // doubled prefix and an empty action are all refused.
  for (const char* refused : {"app:go:Inbox", "app:", "app:nothing", "go:inbox", "", "open", "app:app:compose",
                              "App:compose", "app:compose ", "account:abc"}) {
    SCOPED_TRACE(refused);
    velmo::testing::FakeApp app;
    velmo::menu::on_menu_action(app, refused);
    // The id has to be checked before the window is revealed, as a refused one must have no effect
    // at all.
    EXPECT_EQ(app.reveals, 0);
    EXPECT_TRUE(app.events.empty());
  }
}

TEST(OnMenuAction, AFailedEmitLeavesTheWindowRevealed) {
  velmo::testing::FakeApp app;
  app.fail_emit = true;
  velmo::menu::on_menu_action(app, "app:settings");
  // The reveal does not depend on the event: the user still gets the window when the page cannot
  // be told which action was chosen.
  EXPECT_EQ(app.reveals, 1);
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
