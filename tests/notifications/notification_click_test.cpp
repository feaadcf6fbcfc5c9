/*
 * Drives on_notification_click and take_clicks against a FakeApp that records reveals and emitted
 * events. A click goes out as an event when clicks.ready is set and the emit succeeds; otherwise
 * it waits in clicks.queue. take_clicks empties that queue into JSON and also marks the interface
 * ready, so the order of the calls decides which way a later click travels.
 */
#include "notifications/notification_click.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace {

using velmo::notifications::Click;
using velmo::notifications::Clicks;

TEST(OnNotificationClick, TellsAReadyInterfaceAndQueuesWhatItCannotHear) {
  struct Case {
    const char* name;
    bool ready;
    bool fail_emit;
    std::optional<std::string> target;
    bool emitted;
  };
  // In the last case the interface is ready but the emit fails, and the click must land in the
  // queue instead of being lost.
  const Case cases[] = {
      {"not ready", false, false, std::nullopt, false},
      {"ready", true, false, std::nullopt, true},
      {"ready with a target", true, false, "/thread/7", true},
      {"ready, emit fails", true, true, "/inbox", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::FakeApp app;
    app.fail_emit = c.fail_emit;
    Clicks clicks;
    clicks.ready = c.ready;
    velmo::notifications::on_notification_click(app, clicks, Click{"acc-1", c.target});

    // The window is revealed in every case, even when the page cannot hear the click yet.
    EXPECT_EQ(app.reveals, 1);
    // Delivered or queued, never both.
    ASSERT_EQ(app.events.size(), c.emitted ? 1u : 0u);
    ASSERT_EQ(clicks.queue.size(), c.emitted ? 0u : 1u);
    // A click without a target sends an explicit null, not a payload that lacks the key.
    const velmo::Json target = c.target ? velmo::Json(*c.target) : velmo::Json(nullptr);
    if (c.emitted) {
      EXPECT_EQ(app.events[0].label, "main");
      EXPECT_EQ(app.events[0].name, "notifications://open");
      EXPECT_EQ(app.events[0].payload, (velmo::Json{{"accountId", "acc-1"}, {"target", target}}));
    } else {
      EXPECT_EQ(clicks.queue[0].account_id, "acc-1");
      EXPECT_EQ(clicks.queue[0].target, c.target);
    }
  }
}

TEST(TakeClicks, HandsOverTheQueueInOrderAndThenClicksArriveAsEvents) {
  velmo::testing::FakeApp app;
  Clicks clicks;
  velmo::notifications::on_notification_click(app, clicks, Click{"a", std::nullopt});
  velmo::notifications::on_notification_click(app, clicks, Click{"b", "/x?y=1"});
  EXPECT_EQ(velmo::to_compact_json(velmo::notifications::take_clicks(clicks)),
            R"([{"accountId":"a","target":null},{"accountId":"b","target":"/x?y=1"}])");
  EXPECT_TRUE(app.events.empty());

  // The take above set ready, so this click becomes an event and the next take finds an empty
  // queue.
  velmo::notifications::on_notification_click(app, clicks, Click{"c", std::nullopt});
  EXPECT_EQ(app.events.size(), 1u);
  EXPECT_EQ(velmo::to_compact_json(velmo::notifications::take_clicks(clicks)), "[]");

  // A new page load: queued again until that page takes them.
  clicks.ready = false;
  velmo::notifications::on_notification_click(app, clicks, Click{"d", std::nullopt});
  // Still the one event from click c: d was queued, not emitted.
  EXPECT_EQ(app.events.size(), 1u);
  EXPECT_EQ(velmo::to_compact_json(velmo::notifications::take_clicks(clicks)), R"([{"accountId":"d","target":null}])");
}

}  // namespace
