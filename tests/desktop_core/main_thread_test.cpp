#include "desktop_core/main_thread.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/main_loop.hpp"

// The main thread here is the test's own; the GLib default context is pumped by hand.

namespace {

namespace asio = boost::asio;
namespace fw = velmo::framework;
using velmo::testing::pump_until;

// Where an object was destroyed, so that a test can see which thread released what work held.
struct Released {
  std::mutex mutex;
  bool done = false;
  bool on_main = false;
  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
};
struct Token {
  explicit Token(Released& into) : into(into) {}
  ~Token() {
    std::lock_guard lock(into.mutex);
    into.done = true;
    into.on_main = velmo::on_main_thread();
  }
  Released& into;
};

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { velmo::mark_main_thread(); }
  void TearDown() override { m_queue->close(); }

  std::shared_ptr<fw::MainThreadQueue> m_queue = std::make_shared<fw::MainThreadQueue>();
  fw::MainThreadExecutor m_main{m_queue};
  velmo::runtime::Runtime m_runtime{2, 1};
};

// The ways a task reaches the main thread: the helper, Asio's post with bind_executor, and co_spawn
// onto the executor. Each must run its body there and then leave it again on the runtime.
TEST_F(MainThreadTest, CoroutinesOnTheRuntimeResumeOnTheMainThreadAndGoBack) {
  struct Seen {
    std::atomic<bool> started_off_main{false}, hopped{false}, on_main_after_hop{false}, off_main_after_return{false};
    std::atomic<bool> bound_on_main{false}, spawned_on_main{false}, finished{false};
  } seen;
  auto task = [&]() -> asio::awaitable<void> {
    seen.started_off_main = !velmo::on_main_thread();
    seen.hopped = co_await fw::to_main_thread(m_main);
    seen.on_main_after_hop = velmo::on_main_thread();
    co_await asio::post(asio::use_awaitable);  // back to the task's own executor
    seen.off_main_after_return = !velmo::on_main_thread();

    co_await asio::post(asio::bind_executor(m_main, asio::use_awaitable));
    seen.bound_on_main = velmo::on_main_thread();
    co_await asio::post(asio::use_awaitable);

    co_await asio::co_spawn(
        m_main,
        [&]() -> asio::awaitable<void> {
          seen.spawned_on_main = velmo::on_main_thread();
          co_return;
        },
        asio::use_awaitable);
    seen.finished = true;
  };
  asio::co_spawn(m_runtime.io(), task(), asio::detached);
  ASSERT_TRUE(pump_until([&] { return seen.finished.load(); }));
  EXPECT_TRUE(seen.started_off_main);
  EXPECT_TRUE(seen.hopped);
  EXPECT_TRUE(seen.on_main_after_hop);
  EXPECT_TRUE(seen.off_main_after_return);
  EXPECT_TRUE(seen.bound_on_main);
  EXPECT_TRUE(seen.spawned_on_main);
}

TEST_F(MainThreadTest, WorkRunsInTheOrderHandedOverWhicheverWayItCame) {
  constexpr int kItems = 300;
  std::vector<int> order;  // touched on the main thread only
  std::atomic<bool> all_handed{false};
  std::thread worker([&] {
    for (int i = 0; i < kItems; ++i) {
      auto record = [&order, i] {
        EXPECT_TRUE(velmo::on_main_thread());
        order.push_back(i);
      };
      switch (i % 3) {
        case 0:
          EXPECT_TRUE(m_queue->post(record));
          break;
        case 1:
          asio::post(m_main, record);
          break;
        default:
          EXPECT_TRUE(fw::run_on_main_thread(m_main, record).ok());
          break;
      }
    }
    all_handed = true;
  });
  ASSERT_TRUE(pump_until([&] { return all_handed && order.size() == kItems; }));
  worker.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);

  // The set-up step goes ahead of what is already waiting.
  order.clear();
  ASSERT_TRUE(m_queue->post([&] { order.push_back(2); }));
  ASSERT_TRUE(m_queue->post_first([&] { order.push_back(1); }));
  ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(MainThreadTest, OnTheMainThreadDispatchRunsAtOnceAndPostWaits) {
  bool dispatched = false, posted = false;
  asio::dispatch(m_main, [&] { dispatched = true; });
  EXPECT_TRUE(dispatched);
  asio::post(m_main, [&] { posted = true; });
  EXPECT_FALSE(posted);
  EXPECT_TRUE(pump_until([&] { return posted; }));

  // The one hand-off gives the work's own result when it ran at once.
  const auto refused = fw::run_on_main_thread(m_main, [] { return velmo::Result<void>(velmo::Error{"no tray"}); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "no tray");
  // Off the main thread only the hand-over is reported; the work's result goes to `late`.
  std::atomic<bool> late_failed{false};
  std::thread([&] {
    EXPECT_TRUE(fw::run_on_main_thread(
                    m_main, [] { return velmo::Result<void>(velmo::Error{"no tray"}); },
                    [&](const velmo::Result<void>& done) { late_failed = !done.ok() && velmo::on_main_thread(); })
                    .ok());
  }).join();
  EXPECT_TRUE(pump_until([&] { return late_failed.load(); }));
}

TEST_F(MainThreadTest, OnceClosedHandOffsAreRefusedAndTheirWorkReleasedWhereTheRuleSays) {
  // A task waiting to come over at close resumes, told so, on its own executor.
  std::atomic<int> waiting_task = -1;  // -1: not resumed yet; 1: resumed on the main thread
  std::atomic<bool> waiting_task_off_main{false};
  asio::co_spawn(
      m_runtime.io(),
      [&]() -> asio::awaitable<void> {
        const bool arrived = co_await fw::to_main_thread(m_main);
        waiting_task_off_main = !velmo::on_main_thread();
        waiting_task = arrived ? 1 : 0;
      },
      asio::detached);
  // Handed over once the queue has asked GLib to drain it; the context is not pumped here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Waiting at close: dropped unrun, released on the main thread.
  Released waiting;
  bool ran = false;
  ASSERT_TRUE(m_queue->post([&ran, token = std::make_shared<Token>(waiting)] { ran = true; }));
  m_queue->close();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(waiting.is_done());
  EXPECT_TRUE(waiting.on_main);
  ASSERT_TRUE(pump_until([&] { return waiting_task.load() != -1; }));
  EXPECT_EQ(waiting_task.load(), 0);
  EXPECT_TRUE(waiting_task_off_main);

  // Handed over later from another thread: refused, the caller learns it, released on that thread.
  Released refused;
  std::thread([&] {
    EXPECT_FALSE(m_queue->post([token = std::make_shared<Token>(refused)] {}));
    const auto result = fw::run_on_main_thread(m_main, [] {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, fw::kLoopEnded);
  }).join();
  EXPECT_TRUE(refused.is_done());
  EXPECT_FALSE(refused.on_main);

  // A task that asks after the close stays where it is, told so.
  std::atomic<int> late_task = -1;
  asio::co_spawn(
      m_runtime.io(),
      [&]() -> asio::awaitable<void> {
        const bool arrived = co_await fw::to_main_thread(m_main);
        late_task = (arrived || velmo::on_main_thread()) ? 1 : 0;
      },
      asio::detached);
  ASSERT_TRUE(pump_until([&] { return late_task.load() != -1; }));
  EXPECT_EQ(late_task.load(), 0);

  // What only the main thread may release is leaked elsewhere, released on the main thread.
  Released kept_off_main, released_on_main;
  auto off_main = std::make_unique<fw::MainThreadOwned<Token>>(std::make_unique<Token>(kept_off_main));
  Token* leaked = &**off_main;
  std::thread([&] { off_main.reset(); }).join();
  EXPECT_FALSE(kept_off_main.is_done());
  delete leaked;  // for the leak checker: the process is not ending here
  { fw::MainThreadOwned<Token> on_main(std::make_unique<Token>(released_on_main)); }
  EXPECT_TRUE(released_on_main.is_done());
}

}  // namespace
