#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmo::realtime {

class Connection;  // one open socket's outgoing side

// The open realtime connections by id. Shared by reference count with the connections' tasks.
struct RealtimeConnections {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections;
};

}  // namespace velmo::realtime
