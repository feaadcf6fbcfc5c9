/*
 * Checks the lookup of interface texts by dotted key, the filling of their placeholders, the
 * flattening of nested JSON into such keys, and lookups from several threads at once. The expected
 * texts are those of the real string table, so a new wording there has to be repeated here.
 */
#include "i18n/translate.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <thread>

using velmo::i18n::translate;
using velmo::i18n::translate_with;

TEST(Translate, FindsLeavesOnlyByExactDottedKey) {
  EXPECT_EQ(translate("menu.quit"), "Quit Velmo Mail");
  EXPECT_EQ(translate("menu.go.inbox"), "Go to Inbox");
  EXPECT_EQ(translate("menu.settings"), "Settings\u2026");
  EXPECT_EQ(translate("oauth.page.title"), "You\u2019re signed in");
  // The name of a group, a key in another case and a trailing dot all give an empty text, not the
  // key.
  EXPECT_EQ(translate("menu"), "");
  EXPECT_EQ(translate("Menu.quit"), "");
  EXPECT_EQ(translate("menu.quit."), "");
}

TEST(TranslateWith, FillsPairsInOrder) {
  EXPECT_EQ(translate_with("tray.accountUnread", {{"account", "Work"}, {"count", "3"}}), "Work \u00b7 3 unread");
  // A placeholder without a pair stays in the text as it is.
  EXPECT_EQ(translate_with("tray.unread", {}), "{count} unread");
  EXPECT_EQ(translate_with("no.such.key", {{"count", "1"}}), "");
  // A value carrying a later pair's placeholder is filled by that pair.
  EXPECT_EQ(translate_with("tray.accountUnread", {{"account", "{count}"}, {"count", "7"}}), "7 \u00b7 7 unread");
}

TEST(FlattenStrings, KeepsOnlyStringLeaves) {
  std::unordered_map<std::string, std::string> map;
  velmo::i18n::flatten_strings("", velmo::Json::parse(R"({"a":{"b":"x","n":1,"l":["y"],"z":null},"c":"d"})"), map);
  // The size is checked first because operator[] below would add a missing key.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a.b"], "x");
  EXPECT_EQ(map["c"], "d");
}

TEST(Translate, FirstLoadFromManyThreadsIsSafe) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot and no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = translate("tray.open"); });
  for (auto& t : threads) t.join();
  for (const auto& text : got) EXPECT_EQ(text, "Open");
}
