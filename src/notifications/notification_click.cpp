#include "notifications/notification_click.hpp"

#include <utility>

namespace velmo::notifications {

void on_notification_click(framework::AppHandle& app, Clicks& clicks, Click click) {
  app.reveal_main_window();
  // Held across the emit: a page taking the queue meanwhile sees the event and the queued click together.
  const std::lock_guard hold(clicks.mutex);
  if (clicks.ready) {
    Json payload = {{"accountId", click.account_id}, {"target", nullptr}};
    if (click.target) payload["target"] = *click.target;
    (void)app.emit("main", "notifications://open", payload);
  }
  clicks.queue.push_back(std::move(click));
}

}  // namespace velmo::notifications
