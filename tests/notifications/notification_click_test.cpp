/*
 * Sends clicks to a fake app and checks that each one reveals it once and joins the queue, while
 * the open event appears only if the interface is ready and the emit succeeds.
 */
#include "notifications/notification_click.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace {

using velmo::notifications::Click;
using velmo::notifications::Clicks;

TEST(OnNotificationClick, QueuesEveryClickAndTellsOnlyAReadyInterface) {
  struct Case {
    const char* name;
    bool ready;
    bool fail_emit;
    std::optional<std::string> target;
    bool emitted;
  };
  const Case cases[] = {
      {"not ready", false, false, std::nullopt, false},
      {"ready", true, false, std::nullopt, true},
      {"ready with a target", true, false, "thread-7", true},
      {"ready, emit fails", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::FakeApp app;
    app.fail_emit = c.fail_emit;
    Clicks clicks;
    clicks.ready = c.ready;
    velmo::notifications::on_notification_click(app, clicks, Click{"acc-1", c.target});

    EXPECT_EQ(app.reveals, 1);
    // An emitted click stays queued too, so sending the event does not take it off.
    ASSERT_EQ(clicks.queue.size(), 1u);
    EXPECT_EQ(clicks.queue[0].account_id, "acc-1");
    EXPECT_EQ(clicks.queue[0].target, c.target);
    ASSERT_EQ(app.events.size(), c.emitted ? 1u : 0u);
    // Without an event the list is empty, and events[0] below would read past its end.
    if (!c.emitted) continue;
    EXPECT_EQ(app.events[0].label, "main");
    EXPECT_EQ(app.events[0].name, "notifications://open");
    // A click without a target still sends the key, with an explicit null.
    const velmo::Json target = c.target ? velmo::Json(*c.target) : velmo::Json(nullptr);
    EXPECT_EQ(app.events[0].payload, (velmo::Json{{"accountId", "acc-1"}, {"target", target}}));
  }
}

}  // namespace
