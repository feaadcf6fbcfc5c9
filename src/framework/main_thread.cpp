#include "framework/main_thread.hpp"

#include <glib.h>


#include "base/verify.hpp"

namespace velmo::framework {

MainThreadQueue::~MainThreadQueue() { close(); }

bool MainThreadQueue::post(std::function<void()> work) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  m_work.push_back(std::move(work));
  if (!m_scheduled) {
    // Added under the lock, so that close() cannot miss a source attached after its removal.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain_trampoline, this, nullptr);
    m_scheduled = true;
  }
  return true;
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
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

int MainThreadQueue::drain_trampoline(void* self) noexcept {
  static_cast<MainThreadQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainThreadQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_work);
    m_scheduled = false;
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (...) {
      fatal("work posted to the main thread threw");
    }
  }
}

}  // namespace velmo::framework
