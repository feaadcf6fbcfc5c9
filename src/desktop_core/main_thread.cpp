#include "desktop_core/main_thread.hpp"

#include <glib.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace velmo::framework {
namespace {

// Carries a coroutine's completion handler to the main thread. Run there, it resumes the coroutine
// with true; destroyed unrun (the hand-off was refused or dropped at close), it resumes it with
// false on the coroutine's own executor, so that the coroutine never silently vanishes.
template <class Handler>
class Hop {
 public:
  explicit Hop(Handler handler) : m_handler(std::move(handler)) {}
  Hop(Hop&& other) noexcept : m_handler(std::move(other.m_handler)) { other.m_handler.reset(); }
  Hop& operator=(Hop&&) = delete;
  ~Hop() {
    if (!m_handler) return;
    auto home = asio::get_associated_executor(*m_handler);
    asio::post(home, [handler = std::move(*m_handler)]() mutable { std::move(handler)(false); });
  }

  void operator()() {
    auto handler = std::move(*m_handler);
    m_handler.reset();
    std::move(handler)(true);
  }

 private:
  std::optional<Handler> m_handler;
};

}  // namespace

MainThreadQueue::~MainThreadQueue() {
  close();
}

bool MainThreadQueue::post(MainThreadWork work) {
  return add(std::move(work), false);
}

bool MainThreadQueue::post_first(MainThreadWork work) {
  return add(std::move(work), true);
}

bool MainThreadQueue::add(MainThreadWork work, bool first) {
  std::unique_lock lock(m_mutex);
  if (m_closed) {
    lock.unlock();  // `work` is destroyed on return, outside the lock
    return false;
  }
  if (first) {
    m_work.push_front(std::move(work));
  } else {
    m_work.push_back(std::move(work));
  }
  if (!m_scheduled) {
    // Added under the lock, so that close() cannot miss a source attached after its removal.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain_trampoline, this, nullptr);
    m_scheduled = true;
  }
  return true;
}

void MainThreadQueue::close() {
  std::deque<MainThreadWork> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_work);
  }
  // A drain source may still be attached; it must not reach a queue that is gone.
  while (g_idle_remove_by_data(this)) {
  }
  dropped.clear();
}

bool MainThreadQueue::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

int MainThreadQueue::drain_trampoline(void* self) noexcept {
  static_cast<MainThreadQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainThreadQueue::drain() {
  std::deque<MainThreadWork> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_work);
    m_scheduled = false;
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (...) {
      fatal("work handed to the main thread threw");
    }
  }
}

asio::awaitable<bool> to_main_thread(MainThreadExecutor main) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, MainThreadExecutor target) {
        (void)target.queue().post(Hop<decltype(handler)>(std::move(handler)));
      },
      asio::use_awaitable, std::move(main));
}

}  // namespace velmo::framework
