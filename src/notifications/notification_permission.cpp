/*
 * Combines two facts into the setting; the server check is passed as a function so that its
 * blocking bus call runs only for a release install.
 */
#include "notifications/notification_permission.hpp"

#include "notifications/freedesktop_notifications.hpp"
#include "notifications/release_install.hpp"

namespace velmo::notifications {

std::string notification_setting(bool release_install, bool (*server_answers)()) {
  if (!release_install) return "unknown";
  return server_answers() ? "granted" : "unknown";
}

std::string read_notification_setting() {
  return notification_setting(is_release_install(), &notification_server_answers);
}

}  // namespace velmo::notifications
