#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace velmo::framework {

// Work handed to the GTK main thread from any thread. Runs in the default GLib main context, in
// the order posted. Once closed, nothing more is accepted.
class MainThreadQueue {
 public:
  MainThreadQueue() = default;
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;
  ~MainThreadQueue();

  // False once the queue is closed; `work` is then dropped unrun, on the calling thread.
  bool post(std::function<void()> work);

  // Called on the main thread when the loop has ended: work still waiting is dropped unrun, on the
  // main thread, so that objects it holds go where they were made.
  void close();

 private:
  static int drain_trampoline(void* self) noexcept;
  void drain();

  std::mutex m_mutex;                        // guards the three members below; never held while work runs
  std::deque<std::function<void()>> m_work;
  bool m_scheduled = false;                  // an idle source is waiting to drain
  bool m_closed = false;
};

}  // namespace velmo::framework
