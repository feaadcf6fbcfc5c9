/*
 * Each change the receiver must see is made under the mutex and followed by a wake-up; the
 * receiver checks the state again after each one, so several changes may share a single wake-up.
 */
#include "realtime/outgoing_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmo::realtime {

OutgoingQueue::Put OutgoingQueue::put(Outgoing item) {
  {
    const std::lock_guard hold(m_mutex);
    if (m_receiver_gone) return Put::ReceiverGone;
    if (item.kind == Outgoing::Kind::Text && m_items.size() >= kMaxQueued) return Put::Full;
    m_items.push_back(std::move(item));
  }
  wake();
  return Put::Queued;
}

void OutgoingQueue::close_senders() {
  {
    const std::lock_guard hold(m_mutex);
    m_senders_gone = true;
  }
  wake();
}

void OutgoingQueue::close_receiver() {
  const std::lock_guard hold(m_mutex);
  m_receiver_gone = true;
  // Cleared under the same lock that sets the flag, so no item can slip in afterwards.
  m_items.clear();
}

void OutgoingQueue::interrupt() {
  {
    const std::lock_guard hold(m_mutex);
    m_interrupted = true;
  }
  wake();
}

void OutgoingQueue::wake() {
  // Fails only when a wake-up is already waiting, which serves as well.
  (void)m_wake.try_send(boost::system::error_code());
}

boost::asio::awaitable<OutgoingQueue::Next> OutgoingQueue::next(Outgoing& item) {
  while (true) {
    {
      const std::lock_guard hold(m_mutex);
      // The order matters: an interrupt overtakes queued items, while closed senders are reported
      // only once the queue is empty.
      if (m_interrupted) co_return Next::Interrupted;
      if (!m_items.empty()) {
        item = std::move(m_items.front());
        m_items.pop_front();
        co_return Next::Item;
      }
      if (m_senders_gone) co_return Next::SendersGone;
    }
    // A put that lands after the lock is released is not missed, because its wake-up stays in the
    // channel.
    auto [ec] = co_await m_wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Next::Interrupted;  // the channel was cancelled: the task is being torn down
  }
}

}  // namespace velmo::realtime
