/*
 * Checks keep_accounts through the text that tray_summary_text makes of its result: the total,
 * then id, label and count for each account kept.
 */
#include "notifications/unread_badge.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

namespace {

using velmo::notifications::BadgeAccount;

TEST(TraySummary, KeepsFiveValidAccountsWithCleanedLabels) {
  struct Case {
    const char* name;
    std::uint32_t total;
    std::vector<BadgeAccount> accounts;
    std::string expected;
  };
  // The total is passed in, not summed, so it stays 9 when accounts are dropped. Of eight accounts
  // bad.id is skipped without using a place, and a6 and a7 fall beyond the fifth.
  const Case cases[] = {
      {"no account", 4, {}, "4|"},
      {"two accounts", 3, {{"work", "Work", 2}, {"home", "Home", 1}}, "3|work=Work=2|home=Home=1"},
      {"labels cleaned", 0, {{"a", "  Work \t\x01 Mail ", 0}}, "0|a=Work Mail=0"},
      {"a bad id is skipped and the next takes its place",
       9,
       {{"a1", "1", 1},
        {"bad.id", "x", 1},
        {"a2", "2", 1},
        {"a3", "3", 1},
        {"a4", "4", 1},
        {"a5", "5", 1},
        {"a6", "6", 1},
        {"a7", "7", 1}},
       "9|a1=1=1|a2=2=1|a3=3=1|a4=4=1|a5=5=1"},
      {"a long label", 1, {{"a", std::string(130, 'l'), 1}}, "1|a=" + std::string(119, 'l') + "\u2026=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmo::notifications::tray_summary_text(c.total, velmo::notifications::keep_accounts(c.accounts)),
              c.expected);
  }
}

}  // namespace
