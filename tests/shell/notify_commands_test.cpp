// The notification and badge commands through the real dispatcher, over a recording desktop.
#include <gtest/gtest.h>

#include "badge/badge_picture.hpp"
#include "desktop_core/tray_state.hpp"
#include "notifications/clicks.hpp"
#include "notifications/notification_click.hpp"
#include "support/command_env.hpp"

namespace {

using velmo::Json;

// Registers the click store and the tray state with the command environment and keeps its own
// shared pointers to them. Tests can thus change or inspect the very objects that the commands
// work on.
struct NotifyCommands : ::testing::Test {
  NotifyCommands() {
    env.states.manage(clicks);
    // A tray exists by default; the test for running without one switches this off.
    tray->tray_created = true;
    env.states.manage(tray);
  }
  std::string badge(Json summary) { return env.call("badge_update", {{"summary", std::move(summary)}}); }
  // Flattens the recorded menu to its labels. Entries without a label, as between the groups, come
  // out as empty strings.
  std::vector<std::string> menu_labels() {
    std::vector<std::string> labels;
    for (const auto& entry : env.app.tray_menu) labels.push_back(entry.label);
    return labels;
  }

  velmo::testing::TestCommandEnv env;
  std::shared_ptr<velmo::notifications::Clicks> clicks = std::make_shared<velmo::notifications::Clicks>();
  std::shared_ptr<velmo::shell::TrayState> tray = std::make_shared<velmo::shell::TrayState>();
};

// The label's surrounding blanks are removed, an account with nothing unread shows its label
// alone, and a total of 12 is drawn as 9+ while the numeric badge stays 12.
TEST_F(NotifyCommands, BadgeUpdateShowsTheAccountsTheTotalAndTheBadge) {
  EXPECT_EQ(badge({{"total", 12},
                   {"accounts", Json::array({{{"id", "work"}, {"label", " Work\t"}, {"unread", 12}},
                                             {{"id", "home"}, {"label", "Home"}, {"unread", 0}}})}}),
            "ok:null");
  EXPECT_EQ(menu_labels(),
            (std::vector<std::string>{"Open", "Compose", "", "Work \u00b7 12 unread", "Home", "", "Quit"}));
  EXPECT_EQ(env.app.tray_tooltip, "Velmo Mail \u00b7 12 unread");
  EXPECT_EQ(env.app.badge, 12u);
  EXPECT_EQ(env.app.badge_overlay.rgba, velmo::badge::draw_badge("9+"));
  // The total comes first, then id=label=unread for each account. It holds the cleaned label, so
  // the differently padded label in the next call gives the same string.
  EXPECT_EQ(tray->summary, "12|work=Work=12|home=Home=0");

  // The same figures once more, cleaning aside: the tray is left alone, the badge set again.
  env.app.tray_menu.clear();
  EXPECT_EQ(badge({{"total", 12},
                   {"accounts", Json::array({{{"id", "work"}, {"label", "Work  "}, {"unread", 12}},
                                             {{"id", "home"}, {"label", "Home"}, {"unread", 0}}})}}),
            "ok:null");
  // The menu was emptied by hand, so it would have entries again had the tray been rebuilt. The
  // count of 2 shows that the badge was set in both calls.
  EXPECT_TRUE(env.app.tray_menu.empty());
  EXPECT_EQ(env.app.badge_calls, 2);

  EXPECT_EQ(badge({{"total", 0}, {"accounts", Json::array()}}), "ok:null");
  EXPECT_EQ(env.app.tray_tooltip, "Velmo Mail");
  // With nothing unread the tooltip loses its count and the overlay picture is empty rather than a
  // drawn zero.
  EXPECT_EQ(env.app.badge, 0u);
  EXPECT_TRUE(env.app.badge_overlay.rgba.empty());
}

TEST_F(NotifyCommands, WithoutATrayOnlyTheBadgeChangesAndAFailedBadgeFailsTheCommand) {
  tray->tray_created = false;
  EXPECT_EQ(badge({{"total", 7}, {"accounts", Json::array()}}), "ok:null");
  EXPECT_TRUE(env.app.tray_menu.empty());
  EXPECT_EQ(env.app.badge, 7u);
  EXPECT_EQ(env.app.badge_overlay.rgba, velmo::badge::draw_badge("7"));

  tray->tray_created = true;
  env.app.fail_badge = true;
  // The tray is updated before the badge is tried, and a failing badge does not roll it back: the
  // command reports an error, yet the tooltip already shows 3.
  EXPECT_EQ(badge({{"total", 3}, {"accounts", Json::array()}}),
            "err:could not set the overlay icon: the icon cannot be changed");
  EXPECT_EQ(env.app.tray_tooltip, "Velmo Mail \u00b7 3 unread") << "the tray changes stay";
}

// Each case fails while the arguments are being read. The table holds only the end of the message,
// as the part naming the argument and the command is the same for all. Errors inside an account
// also give its index, counted from 0.
TEST_F(NotifyCommands, ArgumentsOfTheWrongShapeAreRefusedByTheReader) {
  struct Case {
    const char* name;
    Json summary;
    std::string expected;
  };
  const Case cases[] = {
      {"negative", {{"total", -1}, {"accounts", Json::array()}}, "`total` must be an unsigned 32-bit integer"},
      {"fraction", {{"total", 1.5}, {"accounts", Json::array()}}, "`total` must be an unsigned 32-bit integer"},
      {"too large",
       {{"total", 4294967296u}, {"accounts", Json::array()}},
       "`total` must be an unsigned 32-bit integer"},
      {"not a record", "x", "struct BadgeSummary must be an object or an array"},
      {"account not a record",
       {{"total", 1}, {"accounts", Json::array({1})}},
       "account 0: struct BadgeAccount must be an object or an array"},
      {"missing label",
       {{"total", 1}, {"accounts", Json::array({{{"id", "a"}, {"unread", 1}}})}},
       "account 0: missing field `label`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(badge(c.summary), "err:invalid args `summary` for command `badge_update`: " + c.expected);
  }
  // The largest value that is accepted, 2^32 - 1; one more is the "too large" case above.
  EXPECT_EQ(badge({{"total", 4294967295u}, {"accounts", Json::array()}}), "ok:null");
}

// However long the list, the accounts past those the tray keeps are ignored, not refused: invalid
// ids are skipped first, so the valid accounts at the end of a long list are the ones shown.
TEST_F(NotifyCommands, BadgeUpdateIgnoresTheAccountsPastThoseItKeeps) {
  Json accounts = Json::array();
  // The dot makes these ids invalid, so all 3000 are skipped and use up none of the places in the
  // tray.
  for (int i = 0; i < 3000; ++i) accounts.push_back({{"id", "bad." + std::to_string(i)}, {"label", "B"}, {"unread", 1}});
  for (int i = 0; i < 7; ++i) accounts.push_back({{"id", "a" + std::to_string(i)}, {"label", "A"}, {"unread", i}});
  EXPECT_EQ(badge({{"total", 21}, {"accounts", std::move(accounts)}}), "ok:null");
  // Of the seven valid accounts a0 to a4 are kept, while a5 and a6 are dropped. The total stays
  // 21, which is 0 + 1 + ... + 6, because it is taken from the summary and not added up from the
  // accounts shown.
  EXPECT_EQ(tray->summary, "21|a0=A=0|a1=A=1|a2=A=2|a3=A=3|a4=A=4");
  EXPECT_EQ(env.app.badge, 21u);
}

// Covers one refusal each for the account id, the target and the title. A title of only a tab
// counts as empty, and that case leaves out the target without the reader objecting, whereas a
// missing title is already refused by the reader.
TEST_F(NotifyCommands, NotifyShowRefusesBeforeShowingAnything) {
  auto show = [&](Json notification) { return env.call("notify_show", {{"notification", std::move(notification)}}); };
  EXPECT_EQ(show({{"accountId", "a.b"}, {"title", "T"}, {"body", ""}, {"target", "x"}}), "err:invalid account");
  EXPECT_EQ(show({{"accountId", "a"}, {"title", "T"}, {"body", ""}, {"target", "//x"}}), "err:invalid target");
  EXPECT_EQ(show({{"accountId", "a"}, {"title", "\t"}, {"body", ""}}), "err:a notification needs a title");
  EXPECT_EQ(show({{"accountId", "a"}, {"body", ""}}),
            "err:invalid args `notification` for command `notify_show`: missing field `title`");
}

TEST_F(NotifyCommands, TakeClicksAndPermissionFromTheBuildTree) {
  velmo::notifications::on_notification_click(env.app, *clicks, {"acc", "/inbox"});
  // Taking the clicks also removes them, so the second call finds an empty list.
  EXPECT_EQ(env.call("notify_take_clicks"), R"(ok:[{"accountId":"acc","target":"/inbox"}])");
  EXPECT_EQ(env.call("notify_take_clicks"), "ok:[]");
  // A program run from its build tree asks nothing.
  EXPECT_EQ(env.call("notify_permission"), R"(ok:"unknown")");
}

}  // namespace
