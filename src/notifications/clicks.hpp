#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmo::notifications {

struct Click {
  std::string account_id;
  std::optional<std::string> target;
};

// Notification clicks waiting for the interface, delivered or queued as base/page_queue.hpp says.
struct Clicks {
  std::mutex mutex;
  std::vector<Click> queue;  // oldest first
  bool ready = false;        // the interface listens for "notifications://open"
};

}  // namespace velmo::notifications
