#include "notifications/notification_click.hpp"

#include <utility>

namespace velmo::notifications {

OrderedJson click_json(const Click& click) {
  OrderedJson json = OrderedJson::object();
  json["accountId"] = click.account_id;
  json["target"] = click.target ? OrderedJson(*click.target) : OrderedJson(nullptr);
  return json;
}

void on_notification_click(framework::AppHandle& app, Clicks& clicks, Click click) {
  app.reveal_main_window();
  // Held across the emit, so a notify_take_clicks meanwhile finds the click delivered or queued,
  // never both and never neither.
  const std::lock_guard hold(clicks.mutex);
  if (clicks.ready && app.emit("main", "notifications://open", Json(click_json(click))).ok()) return;
  clicks.queue.push_back(std::move(click));
}

OrderedJson take_clicks(Clicks& clicks) {
  std::vector<Click> taken;
  {
    const std::lock_guard hold(clicks.mutex);
    clicks.ready = true;
    taken.swap(clicks.queue);
  }
  OrderedJson answer = OrderedJson::array();
  for (const auto& click : taken) answer.push_back(click_json(click));
  return answer;
}

}  // namespace velmo::notifications
