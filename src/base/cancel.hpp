#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace velmo {

// A one-shot cancel signal shared by a running operation and whoever may stop it. The operation
// registers what stopping means; `cancel` runs it once, on the canceller's thread.
class CancelSignal {
 public:
  // Runs `stop` now when already cancelled, else once at the first `cancel`.
  void on_cancel(std::function<void()> stop) {
    std::unique_lock hold(m_mutex);
    if (m_cancelled) {
      hold.unlock();
      stop();
      return;
    }
    m_stop = std::move(stop);
  }
  void cancel() {
    std::function<void()> stop;
    {
      const std::lock_guard hold(m_mutex);
      if (m_cancelled) return;
      m_cancelled = true;
      stop = std::move(m_stop);
    }
    if (stop) stop();
  }
  bool cancelled() const {
    const std::lock_guard hold(m_mutex);
    return m_cancelled;
  }

 private:
  mutable std::mutex m_mutex;  // guards m_cancelled and m_stop; never held while `stop` runs
  bool m_cancelled = false;
  std::function<void()> m_stop;
};

}  // namespace velmo
