#include "notifications/notification_permission.hpp"

#include "notifications/freedesktop_notifications.hpp"
#include "notifications/release_install.hpp"

namespace velmo::notifications {

std::string notification_setting(bool release_install, bool (*server_answers)()) noexcept {
  if (!release_install) return "unknown";
  try {
    return server_answers() ? "granted" : "unknown";
  } catch (...) {  // a question that could not be asked: the command still answers
    return "unknown";
  }
}

std::string read_notification_setting() noexcept {
  bool release = false;
  try {
    release = is_release_install();
  } catch (...) {
    return "unknown";
  }
  return notification_setting(release, &notification_server_answers);
}

}  // namespace velmo::notifications
