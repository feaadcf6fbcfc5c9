/*
 * Checks the tray's logic without a bus: how the menu is built from accounts, what a click on the
 * menu or the icon leads to, and how pixels and labels are converted for the host. The click tests
 * go through TrayFixture, whose fake app, state registry and exit callback record the effects. A
 * menu event is a plain id string; depending on it and on whether the page is listening, it ends
 * as a reveal, an event, a queued entry, an exit or nothing.
 */
#include "tray/tray_menu.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "links/pending_links.hpp"
#include "notifications/clicks.hpp"
#include "support/fake_app.hpp"
#include "tray/status_notifier.hpp"

namespace {

using velmo::framework::TrayMenuEntry;
using velmo::notifications::BadgeAccount;

// The menu as "id=label" lines, "-" for a separator.
std::vector<std::string> lines(const std::vector<TrayMenuEntry>& menu) {
  // A separator becomes a bare "-", so its id and label, if it had any, are not compared.
  std::vector<std::string> out;
  for (const auto& entry : menu)
    out.push_back(entry.kind == TrayMenuEntry::Kind::Separator ? "-" : entry.id + "=" + entry.label);
  return out;
}

TEST(BuildTrayMenu, ListsTheAccountsBetweenComposeAndQuit) {
  struct Case {
    const char* name;
    std::vector<BadgeAccount> accounts;
    std::vector<std::string> expected;
  };
  // Without accounts a single separator remains, not two in a row. A count of 0 adds no suffix,
  // and 4294967295, the largest 32-bit count, must be printed in full.
  const Case cases[] = {
      {"no accounts", {}, {"open=Open", "compose=Compose", "-", "quit=Quit"}},
      {"one with unread, one without",
       {{"work", "Work", 3}, {"home", "Home", 0}},
       {"open=Open", "compose=Compose", "-", "account:work=Work · 3 unread", "account:home=Home", "-", "quit=Quit"}},
      // The label is the user's text: shown as typed, placeholders and access-key marks included.
      {"labels as typed",
       {{"a_1", "_me {count} <b>", 4294967295u}},
       {"open=Open", "compose=Compose", "-", "account:a_1=_me {count} <b> · 4294967295 unread", "-", "quit=Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(velmo::tray::build_tray_menu(c.accounts)), c.expected);
  }
}

// Use a fresh one for each event, since reveals, events and queues add up. The order of members
// matters: targets refers to the app, the registry and exits, so they come first.
struct TrayFixture {
  velmo::testing::FakeApp app;
  velmo::framework::StateRegistry states;
  std::vector<int> exits;
  velmo::tray::TrayTargets targets{app, states, [this](int code) { exits.push_back(code); }};

  TrayFixture() {
    // Both states must be registered before links() or clicks() is called, because those
    // dereference the lookup's result unchecked.
    states.manage(std::make_shared<velmo::links::PendingLinks>());
    states.manage(std::make_shared<velmo::notifications::Clicks>());
  }
  velmo::links::PendingLinks& links() { return *states.state<velmo::links::PendingLinks>(); }
  velmo::notifications::Clicks& clicks() { return *states.state<velmo::notifications::Clicks>(); }
};

TEST(OnTrayMenuEvent, OpenComposeAndQuit) {
  {
    TrayFixture f;
    velmo::tray::on_tray_menu_event(f.targets, "open");
    EXPECT_EQ(f.app.reveals, 1);
    EXPECT_TRUE(f.app.events.empty());
    EXPECT_TRUE(f.links().links.empty());
  }
  {
    SCOPED_TRACE("compose before the interface listens: queued");
    TrayFixture f;
    velmo::tray::on_tray_menu_event(f.targets, "compose");
    EXPECT_EQ(f.app.reveals, 1);
    EXPECT_EQ(f.links().links, std::vector<std::string>{"velmomail://compose"});
  }
  {
    SCOPED_TRACE("compose while the interface listens: sent");
    TrayFixture f;
    // With this flag set, the link travels as an event; in the block above it is false and the
    // link waits in the queue.
    f.links().ui_ready = true;
    velmo::tray::on_tray_menu_event(f.targets, "compose");
    ASSERT_EQ(f.app.events.size(), 1u);
    EXPECT_EQ(f.app.events[0].name, "links://open");
    EXPECT_EQ(f.app.events[0].payload, velmo::Json::array({"velmomail://compose"}));
  }
  {
    TrayFixture f;
    velmo::tray::on_tray_menu_event(f.targets, "quit");
    // Quit asks for exit code 0 through the callback, so the test process lives on and can check
    // that no window was revealed.
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.app.reveals, 0);
  }
}

TEST(OnTrayMenuEvent, AccountEntriesHandOverAClickOnlyForAValidAccountId) {
  {
    TrayFixture f;
    // Marks the page as listening for clicks, so the click is sent at once. The fixtures below
    // that leave it unset see the click queued.
    f.clicks().ready = true;
    velmo::tray::on_tray_menu_event(f.targets, "account:work-1_A");
    EXPECT_EQ(f.app.reveals, 1);
    EXPECT_TRUE(f.clicks().queue.empty()) << "a click the page heard is not queued as well";
    ASSERT_EQ(f.app.events.size(), 1u);
    EXPECT_EQ(f.app.events[0].name, "notifications://open");
    // The payload holds the id without its "account:" prefix; the target is null because a menu
    // entry names the account alone.
    EXPECT_EQ(f.app.events[0].payload, (velmo::Json{{"accountId", "work-1_A"}, {"target", nullptr}}));
  }
  // 128 characters after the prefix is the longest id accepted; 129, below, is ignored.
  const std::string longest = "account:" + std::string(128, 'a');
  {
    TrayFixture f;
    velmo::tray::on_tray_menu_event(f.targets, longest);
    EXPECT_EQ(f.clicks().queue.size(), 1u);
  }
  const std::string too_long = "account:" + std::string(129, 'a');
  // An id must not be empty and may hold ASCII letters, digits, "-" and "_", so a dot, a slash or
  // an umlaut voids it. The other texts lack the prefix or differ in case: "Open" is the label,
  // "open" the id.
  for (const std::string& ignored :
       {too_long, std::string("account:"), std::string("account:a.b"), std::string("account:a/../b"),
        std::string("account:ä"), std::string("app:compose"), std::string("Open"), std::string("")}) {
    SCOPED_TRACE(ignored);
    TrayFixture f;
    // Set so that a click wrongly let through would show up as an event; the queue is checked as
    // well.
    f.clicks().ready = true;
    velmo::tray::on_tray_menu_event(f.targets, ignored);
    EXPECT_EQ(f.app.reveals, 0);
    EXPECT_TRUE(f.app.events.empty());
    EXPECT_TRUE(f.clicks().queue.empty());
    EXPECT_TRUE(f.links().links.empty());
    EXPECT_TRUE(f.exits.empty());
  }
}

TEST(OnTrayIconEvent, OnlyThePrimaryActivationReveals) {
  using velmo::tray::TrayIconEvent;
  const std::pair<TrayIconEvent, int> cases[] = {{TrayIconEvent::Activate, 1},
                                                 {TrayIconEvent::SecondaryActivate, 0},
                                                 {TrayIconEvent::ContextMenu, 0},
                                                 {TrayIconEvent::Scroll, 0}};
  for (const auto& [event, reveals] : cases) {
    velmo::testing::FakeApp app;
    velmo::tray::on_tray_icon_event(app, event);
    EXPECT_EQ(app.reveals, reveals) << static_cast<int>(event);
  }
}

TEST(ArgbPixmap, ReordersRgbaToNetworkOrderArgbAndRefusesAMismatchedSize) {
  velmo::config::Icon icon{{0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd}, 2, 1};
  EXPECT_EQ(velmo::tray::argb_pixmap(icon),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
  // Two pixels need 2 x 1 x 4 = 8 bytes, but the first icon has 4. The second has no pixels. The
  // third has negative sides whose product is a positive 4, so looking at the product alone would
  // not reveal them.
  for (const velmo::config::Icon& broken : {velmo::config::Icon{{1, 2, 3, 4}, 2, 1}, velmo::config::Icon{{}, 0, 0},
                                            velmo::config::Icon{{1, 2, 3, 4}, -1, -4}}) {
    EXPECT_TRUE(velmo::tray::argb_pixmap(broken).empty());
  }
}

TEST(DbusmenuLabel, DoublesUnderscoresSoNoneBecomesAnAccessKey) {
  EXPECT_EQ(velmo::tray::dbusmenu_label("Work"), "Work");
  // Doubling is done per character: the run of two becomes four, and the single ones at the ends
  // become two each. Markup, on the next line, passes unchanged.
  EXPECT_EQ(velmo::tray::dbusmenu_label("_a__b_"), "__a____b__");
  EXPECT_EQ(velmo::tray::dbusmenu_label("<b>&amp;</b>"), "<b>&amp;</b>");
}

}  // namespace
