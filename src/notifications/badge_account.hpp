#pragma once

#include <cstdint>
#include <string>

namespace velmo::notifications {

// One signed-in account of an unread summary, as the tray menu lists it.
struct BadgeAccount {
  std::string id;
  std::string label;  // the name shown for the account, as typed
  std::uint32_t unread = 0;
};

}  // namespace velmo::notifications
