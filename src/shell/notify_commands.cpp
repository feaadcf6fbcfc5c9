#include <limits>

#include "badge/badge_picture.hpp"
#include "base/record_reader.hpp"
#include "config/main_label.hpp"
#include "desktop_core/tray_state.hpp"
#include "i18n/translate.hpp"
#include "notifications/freedesktop_notifications.hpp"
#include "notifications/notification_click.hpp"
#include "notifications/notification_permission.hpp"
#include "notifications/notify_show.hpp"
#include "notifications/release_install.hpp"
#include "notifications/unread_badge.hpp"
#include "shell/command.hpp"
#include "tray/tray_menu.hpp"

// Notifications, their clicks and permission, and the unread badge. The badge's update joins the
// notification subsystem's texts and picture with the tray's menu and the shell's tray record.
namespace velmo::shell {
namespace {

using notifications::BadgeAccount;
using notifications::BadgeSummary;
using notifications::NotificationRequest;

Result<NotificationRequest> read_notification_request(const Json& json) {
  static constexpr std::string_view kNames[] = {"accountId", "title", "body", "target"};
  auto reader = VELMO_TRY(RecordReader::open(json, kNames, 3, "struct NotificationRequest"));
  NotificationRequest request;
  request.account_id = VELMO_TRY(reader.text(0));
  request.title = VELMO_TRY(reader.text(1));
  request.body = VELMO_TRY(reader.text(2));
  request.target = VELMO_TRY(reader.optional_text(3));
  return request;
}

Result<std::uint32_t> read_u32(const RecordReader& reader, std::size_t index) {
  const Json* value = reader.find(index);
  if (value == nullptr) return reader.missing(index);
  // A parsed text holds non-negative integers as unsigned, a value built in code as signed.
  const bool integer = value->is_number_integer() && (value->is_number_unsigned() || value->get<std::int64_t>() >= 0);
  if (!integer || value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return reader.wrong_type(index, "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

Result<BadgeAccount> read_badge_account(const Json& json) {
  static constexpr std::string_view kNames[] = {"id", "label", "unread"};
  auto reader = VELMO_TRY(RecordReader::open(json, kNames, 3, "struct BadgeAccount"));
  BadgeAccount account;
  account.id = VELMO_TRY(reader.text(0));
  account.label = VELMO_TRY(reader.text(1));
  account.unread = VELMO_TRY(read_u32(reader, 2));
  return account;
}

Result<BadgeSummary> read_badge_summary(const Json& json) {
  static constexpr std::string_view kNames[] = {"total", "accounts"};
  auto reader = VELMO_TRY(RecordReader::open(json, kNames, 2, "struct BadgeSummary"));
  BadgeSummary summary;
  summary.total = VELMO_TRY(read_u32(reader, 0));
  // Only the first few valid accounts are shown and the rest are ignored, so a long list is no
  // error; the bridge's bound on a call bounds its length.
  const Json* accounts = VELMO_TRY(reader.any(1));
  summary.accounts = VELMO_TRY(read_list<BadgeAccount>(*accounts, read_badge_account, "accounts", "account"));
  return summary;
}

struct NotifyShow {
  NotificationRequest request;
};
Result<NotifyShow> read_notify_show(CommandArgs& args) {
  NotifyShow call;
  call.request = VELMO_TRY(args.record("notification", read_notification_request));
  return call;
}

// Stateless, and alive as long as the notification threads that use it: the whole process.
notifications::ToastLayer& desktop_notifications() {
  static auto* layer = new notifications::FreedesktopNotifications();
  return *layer;
}

Result<Json> notify_show(NotifyShow& call, CommandEnv& env) {
  std::optional<std::string> app_id;
  if (notifications::is_release_install()) app_id = env.context.app_id;
  const notifications::NotifyTargets targets{env.app,
                                             env.shared_state<notifications::Clicks>(),
                                             desktop_notifications(),
                                             i18n::translate("app.name"),
                                             std::move(app_id),
                                             notifications::waiting_notifications()};
  VELMO_TRY(notifications::notify_show(targets, call.request));
  return Json(nullptr);
}

Result<OrderedJson> notify_take_clicks(NoArgs&, CommandEnv& env) {
  return notifications::take_clicks(env.state<notifications::Clicks>());
}

Result<Json> notify_permission(NoArgs&, CommandEnv&) {
  return Json(notifications::read_notification_setting());
}

// The permission is never an error: whatever fails, a routine that threw included, answers
// "unknown", and quietly.
Result<OrderedJson> permission_unknown(std::string_view) {
  return OrderedJson("unknown");
}

std::string tray_tooltip(std::uint32_t total) {
  auto name = i18n::translate("app.name");
  if (total == 0) return name;
  const auto count = std::to_string(total);
  return name + " \u00B7 " + i18n::translate_with("tray.unread", {{"count", count}});
}

// The tray when what it shows changed (the summary is recorded first, so a failed update is not
// retried for the same figures), then the badge on every call.
Result<void> update_tray_unread(CommandEnv& env, const BadgeSummary& summary) {
  const auto kept = notifications::keep_accounts(summary.accounts);
  auto* tray_state = env.states.state<TrayState>();
  if (tray_state != nullptr && tray_state->tray_created) {
    auto text = notifications::tray_summary_text(summary.total, kept);
    bool changed = false;
    {
      const std::lock_guard hold(tray_state->mutex);
      changed = tray_state->summary != text;
      if (changed) tray_state->summary = std::move(text);
    }
    if (changed) {
      (void)env.app.set_tray_menu(tray::kMainTrayId, tray::build_tray_menu(kept));
      (void)env.app.set_tray_tooltip(tray::kMainTrayId, tray_tooltip(summary.total));
    }
  }
  framework::BadgeOverlay overlay;
  if (const auto text = badge::badge_text(summary.total); !text.empty()) {
    overlay.rgba = badge::draw_badge(text);
    overlay.width = overlay.height = badge::kBadgeSize;
  }
  auto set = env.app.set_badge(config::kMainLabel, summary.total, overlay);
  if (!set.ok()) return Error{"could not set the overlay icon: " + set.error().message};
  return {};
}

struct BadgeUpdate {
  BadgeSummary summary;
};
Result<BadgeUpdate> read_badge_update(CommandArgs& args) {
  BadgeUpdate call;
  call.summary = VELMO_TRY(args.record("summary", read_badge_summary));
  return call;
}

Result<Json> badge_update(BadgeUpdate& call, CommandEnv& env) {
  VELMO_TRY(update_tray_unread(env, call.summary));
  return Json(nullptr);
}

}  // namespace

void add_notify_commands(HandlerTable& table) {
  table.add("notify_show", &on_main_thread<read_notify_show, notify_show>);
  table.add("notify_take_clicks", &on_main_thread<no_args, notify_take_clicks>);
  table.add("notify_permission", &on_pool<no_args, notify_permission, permission_unknown>);
  table.add("badge_update", &on_main_thread<read_badge_update, badge_update>);
}

}  // namespace velmo::shell
