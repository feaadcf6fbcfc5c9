#pragma once

#include "framework/app_handle.hpp"
#include "notifications/clicks.hpp"

namespace velmo::notifications {

// A notification of `click.account_id` was clicked (or the tray's entry of that account): brings the
// main window back, then tells a listening interface through "notifications://open" and in every
// case queues the click for `notify_take_clicks`. A failed emit is ignored: the queue still has it.
void on_notification_click(framework::AppHandle& app, Clicks& clicks, Click click);

}  // namespace velmo::notifications
