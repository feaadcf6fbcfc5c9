#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop_core/app_handle.hpp"
#include "notifications/clicks.hpp"
#include "notifications/toast_layer.hpp"

namespace velmo::notifications {

// What the page asks to show.
struct NotificationRequest {
  std::string account_id;
  std::string title;
  std::string body;
  std::optional<std::string> target;  // the in-app path a click opens
};

// At most this many shown notifications wait for their click at a time; the rest are shown
// without waiting, and their clicks are not reported.
inline constexpr std::uint64_t kMaxWaitingNotifications = 16;

// Where notify_show's notifications go, and who hears their clicks. Everything here outlives the
// notification threads: the application handle and the layer live as long as the process.
struct NotifyTargets {
  framework::AppHandle& app;
  std::shared_ptr<Clicks> clicks;
  ToastLayer& layer;
  std::string app_name;               // shown as the sender
  std::optional<std::string> app_id;  // set only for an installed build
  std::atomic<std::uint64_t>& waiting;
};

// Checks and cleans `request` into what is shown: "invalid account", "invalid target",
// "a notification needs a title".
Result<Toast> prepare_toast(const NotificationRequest& request, std::string app_name,
                            std::optional<std::string> app_id);

// Checks the request, then shows it from a detached thread named "notification", which waits for
// the click when one of the waiting slots is free and hands a click to on_notification_click.
// Answers once the thread has started; a failure to show is written to standard error.
Result<void> notify_show(const NotifyTargets& targets, const NotificationRequest& request);

// The process's count of notification threads waiting for a click.
std::atomic<std::uint64_t>& waiting_notifications();

}  // namespace velmo::notifications
