/*
 * Turns notification clicks into JSON and hands them to the page, either at once as an event or
 * later as a batch. Both functions must be given the same Clicks object, since its mutex, flag and
 * queue decide between the two ways.
 */
#include "notifications/notification_click.hpp"

#include <utility>
#include <vector>

#include "base/page_queue.hpp"
#include "config/main_label.hpp"

namespace velmo::notifications {

OrderedJson click_json(const Click& click) {
  OrderedJson json = OrderedJson::object();
  json["accountId"] = click.account_id;
  json["target"] = click.target ? OrderedJson(*click.target) : OrderedJson(nullptr);
  return json;
}

void on_notification_click(framework::AppHandle& app, Clicks& clicks, Click click) {
  app.reveal_main_window();
  // The helper works on batches, so the click travels as a list of one, which the callback reads
  // back with front().
  std::vector<Click> one;
  one.push_back(std::move(click));
  deliver_or_queue(clicks.mutex, clicks.ready, clicks.queue, std::move(one), [&](const std::vector<Click>& batch) {
    return app.emit(config::kMainLabel, "notifications://open", Json(click_json(batch.front())));
  });
}

OrderedJson take_clicks(Clicks& clicks) {
  const std::vector<Click> taken = take_queued(clicks.mutex, clicks.ready, clicks.queue);
  OrderedJson answer = OrderedJson::array();
  for (const auto& click : taken) answer.push_back(click_json(click));
  return answer;
}

}  // namespace velmo::notifications
