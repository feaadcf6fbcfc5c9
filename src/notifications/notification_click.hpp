#pragma once

#include "base/json.hpp"
#include "desktop_core/app_handle.hpp"
#include "notifications/clicks.hpp"

namespace velmo::notifications {

// {"accountId": ..., "target": ... or null}, in that order: the event's payload and an element of
// notify_take_clicks' answer.
OrderedJson click_json(const Click& click);

// A notification of `click.account_id` was clicked (or the tray's entry of that account): brings the
// main window back, then tells a listening interface through "notifications://open"; a click the
// interface cannot hear (not listening, or the emit failed) is queued for `notify_take_clicks`
// instead. Each click reaches the page once: as the event or in the queue, never both. Any thread.
void on_notification_click(framework::AppHandle& app, Clicks& clicks, Click click);

// The page listens from now on: marks the interface ready and hands over the queued clicks, oldest
// first, as a JSON array.
OrderedJson take_clicks(Clicks& clicks);

}  // namespace velmo::notifications
