#pragma once

#include <mutex>
#include <string>

namespace velmo::shell {

// Whether the tray icon exists, and the unread summary last shown on it.
struct TrayState {
  bool tray_created = false;  // written before registration, only read afterwards
  std::mutex mutex;           // guards summary
  std::string summary;
};

}  // namespace velmo::shell
