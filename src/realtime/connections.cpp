/*
 * Passes frames and close requests to the connections' queues through the shared map, under its
 * mutex. Nothing here touches a socket: a queued item is acted on later by the connection's own
 * task. Only `close_all` waits for those tasks.
 */
#include "realtime/connections.hpp"

#include <vector>

namespace velmo::realtime {

bool is_connection_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<void> send_frame(RealtimeConnections& connections, std::string_view id, std::string frame) {
  if (frame.empty() || frame.size() > kMaxFrameBytes) return Error{"invalid frame"};
  const std::lock_guard hold(connections.mutex);
  const auto found = connections.connections.find(id);
  if (found == connections.connections.end()) return Error{"no such connection"};
  // The map lock is still held, so the entry cannot be released between the lookup and the put.
  switch (found->second->queue().put({Outgoing::Kind::Text, std::move(frame)})) {
    case OutgoingQueue::Put::Queued:
      return {};
    case OutgoingQueue::Put::ReceiverGone:
      return Error{"the connection is closed"};
    case OutgoingQueue::Put::Full:
      break;
  }
  return Error{"too many queued frames"};
}

// The Close is queued behind the texts already waiting, so those come out first.
void close_connection(RealtimeConnections& connections, std::string_view id) {
  const std::lock_guard hold(connections.mutex);
  const auto found = connections.connections.find(id);
  if (found == connections.connections.end()) return;
  (void)found->second->queue().put({Outgoing::Kind::Close, {}});
  connections.connections.erase(found);  // releases the sending end
}

void close_all(RealtimeConnections& connections, std::chrono::milliseconds wait) {
  std::unique_lock hold(connections.mutex);
  for (auto& [id, connection] : connections.connections) (void)connection->queue().put({Outgoing::Kind::Close, {}});
  connections.connections.clear();
  // The wait releases the mutex, which a task needs to lower `running`. When `wait` runs out this
  // returns with tasks possibly still running, and the caller is not told.
  connections.all_over.wait_for(hold, wait, [&] { return connections.running == 0; });
}

}  // namespace velmo::realtime
