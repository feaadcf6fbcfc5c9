#pragma once

#include <string>

#include "notifications/toast_layer.hpp"

namespace velmo::notifications {

// Notifications through the freedesktop notification service (org.freedesktop.Notifications) on
// the session bus, the default action as the click. Each shown notification has a bus connection
// and a GLib context of its own, so its thread waits for its answer without the main loop.
class FreedesktopNotifications final : public ToastLayer {
 public:
  Result<std::unique_ptr<ShownToast>> show(const Toast& toast) override;
};

// Whether a notification server answers on the session bus (starting one the bus knows how to
// start); false without a session bus. Blocks for at most a few seconds.
bool notification_server_answers();

}  // namespace velmo::notifications
