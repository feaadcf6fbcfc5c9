#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "realtime/outgoing_queue.hpp"

namespace velmo::realtime {

// The sending end of one connection's queue. Only the map holds it: releasing the entry closes the
// queue for senders, and the task, once it has written what was queued, closes the socket.
class Connection {
 public:
  explicit Connection(std::shared_ptr<OutgoingQueue> queue) : m_queue(std::move(queue)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { m_queue->close_senders(); }

  OutgoingQueue& queue() { return *m_queue; }

 private:
  std::shared_ptr<OutgoingQueue> m_queue;
};

// The open realtime connections by id. Shared by reference count with the connections' tasks.
struct RealtimeConnections {
  // How long a connection may take from its start to a finished upgrade: name lookup, TCP, TLS
  // and the WebSocket handshake together.
  static constexpr std::chrono::milliseconds kConnectDeadline{15'000};

  explicit RealtimeConnections(std::chrono::milliseconds connect_deadline = kConnectDeadline)
      : connect_deadline(connect_deadline) {}

  const std::chrono::milliseconds connect_deadline;

  // Guards `connections` and `running`. Held only for a map operation and the queue puts and
  // releases that go with it (which take the queue's own lock, never this one); never across a
  // wait, a socket operation or an event.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections;
  std::size_t running = 0;           // connection tasks not yet over
  std::condition_variable all_over;  // notified when `running` drops to 0
};

// The largest frame `realtime_send` queues.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024;

// 1 to 64 ASCII letters, digits, "-" and "_".
bool is_connection_id(std::string_view id);

// Queues one text frame for the connection `id`; answers before it is written. Errors: "invalid
// frame" (empty or above kMaxFrameBytes, checked first), "no such connection", "the connection is
// closed" (its task has ended), "too many queued frames".
Result<void> send_frame(RealtimeConnections& connections, std::string_view id, std::string frame);

// Removes the connection `id` and asks its task to close the socket, which then reports the end
// with its closed event. Nothing for an unknown id.
void close_connection(RealtimeConnections& connections, std::string_view id);

// Closes every connection as close_connection does and blocks until their tasks are over or
// `wait` has passed. For the end of the program, before the runtime stops.
void close_all(RealtimeConnections& connections, std::chrono::milliseconds wait);

}  // namespace velmo::realtime
