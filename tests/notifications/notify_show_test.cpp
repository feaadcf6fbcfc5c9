/*
 * Tests prepare_toast with a table, and notify_show with a layer whose notifications the test
 * answers itself. FakeLayer::show records a toast and returns a Shown, whose wait blocks a thread
 * of notify_show until answer is called for that index. A test therefore shows, calls settle until
 * the expected toasts and waits are there, answers, and calls settled until the slots are free.
 * Only then does it look at the clicks.
 */
#include "notifications/notify_show.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "support/fake_app.hpp"
#include "support/main_loop.hpp"

namespace {

using velmo::notifications::NotificationRequest;
using velmo::notifications::Toast;
using velmo::notifications::ToastResponse;

TEST(PrepareToast, RefusesBadRequestsInOrderAndCleansTheRest) {
  struct Case {
    const char* name;
    NotificationRequest request;
    // One string covers both outcomes, so the table needs no separate column for refusals.
    std::string expected;  // the error, or "summary|body"
  };
  const std::string ok_id = std::string(128, 'a');
  // Cases with two faults fix the order of the checks: account, then target, then title. The 512
  // bytes of a target include its slash. The body keeps three non-blank lines, joined before the
  // cut: 400 x, a line feed, 98 y and the ellipsis make 500 characters, so nothing of the third
  // line is left.
  const Case cases[] = {
      {"128-byte id", {ok_id, "T", "", std::nullopt}, "T|"},
      {"129-byte id, bad target too", {ok_id + "a", "T", "", ""}, "invalid account"},
      {"empty id", {"", "T", "", std::nullopt}, "invalid account"},
      {"id with a dot", {"a.b", "T", "", std::nullopt}, "invalid account"},
      {"id with a non-ASCII letter", {"\u00e9", "T", "", std::nullopt}, "invalid account"},
      {"single slash", {"a", "T", "", "/"}, "T|"},
      {"query of the allowed marks", {"a", "T", "", "/m/1?q=a%20b&x=~y"}, "T|"},
      {"512 bytes", {"a", "T", "", "/" + std::string(511, 'x')}, "T|"},
      {"513 bytes", {"a", "T", "", "/" + std::string(512, 'x')}, "invalid target"},
      {"empty target", {"a", "T", "", ""}, "invalid target"},
      {"two slashes", {"a", "T", "", "//host"}, "invalid target"},
      {"no leading slash", {"a", "T", "", "inbox"}, "invalid target"},
      {"a space", {"a", "T", "", "/a b"}, "invalid target"},
      {"bad target before an empty title", {"a", " ", "", "x"}, "invalid target"},
      {"blank title", {"a", " \t\x01 ", "body", std::nullopt}, "a notification needs a title"},
      {"long title", {"a", std::string(201, 't'), "", std::nullopt}, std::string(199, 't') + "\u2026|"},
      {"title of A tab B CR LF C", {"a", "A\tB\r\nC", "", std::nullopt}, "A B C|"},
      {"CRLF body, blank and padded lines, four lines",
       {"a", "T", "  one \r\n\r\n two\r\n   \r\nthree\r\nfour\r\n", std::nullopt},
       "T|one\ntwo\nthree"},
      {"three long lines cut after joining",
       {"a", "T", std::string(400, 'x') + "\n" + std::string(400, 'y') + "\n" + std::string(400, 'z'), std::nullopt},
       "T|" + std::string(400, 'x') + "\n" + std::string(98, 'y') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto toast = velmo::notifications::prepare_toast(c.request, "Velmo Mail", std::nullopt);
    EXPECT_EQ(toast.ok() ? toast.value().summary + "|" + toast.value().body : toast.error().message, c.expected);
  }
}

// A notification service whose notifications are answered by the test.
class FakeLayer final : public velmo::notifications::ToastLayer {
 public:
  // Refers back to the layer and shares its mutex, so the layer must outlive it. The index is the
  // toast's place in shown and the key of its answer.
  class Shown final : public velmo::notifications::ShownToast {
   public:
    Shown(FakeLayer& layer, std::size_t index) : m_layer(layer), m_index(index) {}
    // Announces the wait under the mutex, so that settle can see it, then blocks. An answer given
    // before the wait began is found at once, because the predicate looks in m_answers instead of
    // relying on the wake-up.
    ToastResponse wait() override {
      std::unique_lock hold(m_layer.m_mutex);
      ++m_layer.m_waiting;
      m_layer.m_changed.notify_all();
      // The mutex is released while blocked; otherwise answer could never get in to store the
      // response.
      m_layer.m_changed.wait(hold, [&] { return m_layer.m_answers.count(m_index) > 0; });
      return m_layer.m_answers[m_index];
    }

   private:
    FakeLayer& m_layer;
    std::size_t m_index;
  };

  // Recording the toast and taking its index happen under one lock, so two threads showing at once
  // cannot get the same index. When fail is set nothing is recorded.
  velmo::Result<std::unique_ptr<velmo::notifications::ShownToast>> show(const Toast& toast) override {
    const std::lock_guard hold(m_mutex);
    if (fail) return velmo::Error{"no notification server"};
    shown.push_back(toast);
    m_changed.notify_all();
    return std::unique_ptr<velmo::notifications::ShownToast>(std::make_unique<Shown>(*this, shown.size() - 1));
  }
  // The answer is stored, not just signalled, so it may come before the wait. One for a toast that
  // nobody waits on simply stays in the map.
  void answer(std::size_t index, ToastResponse response) {
    const std::lock_guard hold(m_mutex);
    m_answers[index] = response;
    // Waits and settle share one condition variable, so all must wake and check their own
    // predicate.
    m_changed.notify_all();
  }
  // Waits until `count` toasts have been shown and `waiting` of them wait.
  bool settle(std::size_t count, int waiting) {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(10),
                              [&] { return shown.size() >= count && m_waiting >= waiting; });
  }

  bool fail = false;
  std::vector<Toast> shown;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::size_t, ToastResponse> m_answers;
  // Counts the waits begun and never goes down, so settle must be given the total so far, not the
  // number still open.
  int m_waiting = 0;
};

struct NotifyFixture {
  // Pumps the main loop until the slot counter is exactly this value; 0 means that the waiting
  // threads have given their slots back.
  bool settled(std::uint64_t waiting_slots) {
    return velmo::testing::pump_until([&] { return waiting.load() == waiting_slots; });
  }
  velmo::testing::FakeApp app;
  std::shared_ptr<velmo::notifications::Clicks> clicks = std::make_shared<velmo::notifications::Clicks>();
  FakeLayer layer;
  std::atomic<std::uint64_t> waiting{0};
  velmo::notifications::NotifyTargets targets{app, clicks, layer, "Velmo Mail", "io.example.app", waiting};
};

TEST(NotifyShow, AClickOnTheDefaultActionReachesTheClicksAndOthersDoNot) {
  NotifyFixture f;
  ASSERT_TRUE(velmo::notifications::notify_show(f.targets, {"acc", "Title", "Body", "/t"}).ok());
  ASSERT_TRUE(f.layer.settle(1, 1));  // one after the other, so the order of showing is known
  ASSERT_TRUE(velmo::notifications::notify_show(f.targets, {"acc", "Other", "", std::nullopt}).ok());
  ASSERT_TRUE(f.layer.settle(2, 2));
  EXPECT_EQ(f.layer.shown[0].summary, "Title");
  EXPECT_EQ(f.layer.shown[0].app_name, "Velmo Mail");
  EXPECT_EQ(f.layer.shown[0].app_id, "io.example.app");
  // Answered in reverse order, so a response matched to the wrong toast would show: the queued
  // click must carry "/t", the target of the first.
  f.layer.answer(1, ToastResponse::Other);
  f.layer.answer(0, ToastResponse::Clicked);
  ASSERT_TRUE(f.settled(0));
  const std::lock_guard hold(f.clicks->mutex);
  ASSERT_EQ(f.clicks->queue.size(), 1u);
  EXPECT_EQ(f.clicks->queue[0].target, "/t");
  // One reveal for two answers: the response Other does not bring up the window.
  EXPECT_EQ(f.app.reveals, 1);
}

TEST(NotifyShow, SixteenWaitAtATimeAndTheSeventeenthIsShownWithoutWaiting) {
  NotifyFixture f;
  for (int i = 0; i < 17; ++i)
    ASSERT_TRUE(velmo::notifications::notify_show(f.targets, {"acc", "n" + std::to_string(i), "", std::nullopt}).ok());
  // Seventeen toasts are shown but just sixteen waits begin, so the limit drops the wait and not
  // the notification.
  ASSERT_TRUE(f.layer.settle(17, 16));
  EXPECT_EQ(f.waiting.load(), 16u);
  // Every one is clicked; the one that did not wait reports nothing.
  for (std::size_t i = 0; i < 17; ++i) f.layer.answer(i, ToastResponse::Clicked);
  ASSERT_TRUE(f.settled(0));
  EXPECT_EQ(f.clicks->queue.size(), 16u);
  // With the slots free again, the next one waits.
  ASSERT_TRUE(velmo::notifications::notify_show(f.targets, {"acc", "again", "", std::nullopt}).ok());
  // The seventeenth wait overall: sixteen from before and this one, although a single slot is now
  // in use.
  ASSERT_TRUE(f.layer.settle(18, 17));
  EXPECT_EQ(f.waiting.load(), 1u);
  f.layer.answer(17, ToastResponse::Clicked);
  ASSERT_TRUE(f.settled(0));
  EXPECT_EQ(f.clicks->queue.size(), 17u);
}

TEST(NotifyShow, ARefusedRequestTakesNoSlotAndAFailedShowGivesItBack) {
  NotifyFixture f;
  // A bad request is refused in the call itself, before a slot is taken.
  EXPECT_EQ(velmo::notifications::notify_show(f.targets, {"a.b", "T", "", std::nullopt}).error().message,
            "invalid account");
  EXPECT_EQ(f.waiting.load(), 0u);
  f.layer.fail = true;
  // The call still succeeds, since showing happens after it has answered; the slot must come back
  // even though no wait ever starts.
  ASSERT_TRUE(velmo::notifications::notify_show(f.targets, {"acc", "T", "", std::nullopt}).ok());
  ASSERT_TRUE(f.settled(0));
  EXPECT_TRUE(f.layer.shown.empty());
}

}  // namespace
