#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velmo::realtime {

// One item the interface hands a connection.
struct Outgoing {
  enum class Kind { Text, Close };
  Kind kind = Kind::Text;
  std::string text;  // the frame, for Text
};

// The frames waiting for one connection, first in first out. Any thread may put; one task takes.
// The senders' side is closed when the connection's map entry is released; the receiver's side
// when its task ends.
class OutgoingQueue {
 public:
  // Unwritten frames one connection may hold: with 16 KiB frames, 64 MiB. The page controls how
  // fast it sends, the network how fast frames leave.
  static constexpr std::size_t kMaxQueued = 4096;

  enum class Put { Queued, ReceiverGone, Full };
  enum class Next { Item, SendersGone, Interrupted };

  // `executor` is the one the receiving task runs on.
  explicit OutgoingQueue(const boost::asio::any_io_executor& executor) : m_wake(executor, 1) {}

  // Never blocks. A Close is queued even when the queue is full, so that it can always be closed.
  Put put(Outgoing item);
  // No item will come any more; the receiver still gets what was queued before.
  void close_senders();
  // The task is over: later puts answer ReceiverGone.
  void close_receiver();
  // Makes a pending or the next `next` answer Interrupted: the task ends for another reason.
  void interrupt();

  // The next item into `item`, waiting for one. Only the receiving task calls it.
  boost::asio::awaitable<Next> next(Outgoing& item);

 private:
  void wake();

  std::mutex m_mutex;  // guards the four members below; never held across a wait
  std::deque<Outgoing> m_items;
  bool m_senders_gone = false;
  bool m_receiver_gone = false;
  bool m_interrupted = false;
  // A level signal: holds at most one wake-up, sent after every change the receiver must see.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_wake;
};

}  // namespace velmo::realtime
