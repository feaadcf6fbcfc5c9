#pragma once

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace velmo {

// Items the page takes once it listens (deep links, notification clicks): each reaches it once,
// as an event or from the queue. `mutex` guards `ready` and `queue`; it is held across `emit`, so
// a taker meanwhile finds an item delivered or queued, never both and never neither.

// Emits `items` when the page is ready (`emit(items)` answers a Result), else, or when the emit
// fails, appends them to `queue`.
template <class T, class Emit>
void deliver_or_queue(std::mutex& mutex, const bool& ready, std::vector<T>& queue, std::vector<T> items,
                      const Emit& emit) {
  const std::lock_guard hold(mutex);
  if (ready && emit(std::as_const(items)).ok()) return;
  queue.insert(queue.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The page listens from now on: marks it ready and hands over the whole queue, oldest first.
template <class T>
std::vector<T> take_queued(std::mutex& mutex, bool& ready, std::vector<T>& queue) {
  const std::lock_guard hold(mutex);
  ready = true;
  return std::exchange(queue, {});
}

// A new page is loading: items queue until it takes them.
inline void page_not_ready(std::mutex& mutex, bool& ready) {
  const std::lock_guard hold(mutex);
  ready = false;
}

}  // namespace velmo
