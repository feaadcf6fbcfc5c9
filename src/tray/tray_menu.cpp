#include "tray/tray_menu.hpp"

#include <string>

#include "base/encoding.hpp"
#include "config/main_label.hpp"
#include "i18n/translate.hpp"
#include "links/pending_links.hpp"
#include "notifications/notification_click.hpp"

namespace velmo::tray {
namespace {

using Entry = framework::TrayMenuEntry;

Entry item(std::string id, std::string label) {
  return Entry{Entry::Kind::Item, std::move(id), std::move(label)};
}
Entry separator() {
  return Entry{Entry::Kind::Separator, {}, {}};
}

}  // namespace

std::vector<framework::TrayMenuEntry> build_tray_menu(std::span<const notifications::BadgeAccount> accounts) {
  std::vector<Entry> menu;
  menu.push_back(item("open", i18n::translate("tray.open")));
  menu.push_back(item("compose", i18n::translate("tray.compose")));
  menu.push_back(separator());
  for (const auto& account : accounts) {
    const auto count = std::to_string(account.unread);
    // The count goes in first: a label holding "{count}" must show as typed, and values put in are
    // never searched again.
    auto label = account.unread > 0
                     ? i18n::translate_with("tray.accountUnread", {{"count", count}, {"account", account.label}})
                     : account.label;
    menu.push_back(item("account:" + account.id, std::move(label)));
  }
  // Without accounts the separator above is enough; a second one would stand right next to it.
  if (!accounts.empty()) menu.push_back(separator());
  menu.push_back(item("quit", i18n::translate("tray.quit")));
  return menu;
}

void on_tray_icon_event(framework::AppHandle& app, TrayIconEvent event) {
  if (event == TrayIconEvent::Activate) app.reveal_main_window();
}

void on_tray_menu_event(const TrayTargets& targets, std::string_view id) {
  constexpr std::string_view kAccount = "account:";
  auto& app = targets.app;
  if (id == "open") {
    app.reveal_main_window();
  } else if (id == "compose") {
    app.reveal_main_window();
    if (auto* pending = targets.states.state<links::PendingLinks>())
      links::deliver_links(*pending, {"velmomail://compose"},
                           [&](const Json& payload) { return app.emit(config::kMainLabel, "links://open", payload); });
  } else if (id == "quit") {
    if (targets.exit) targets.exit(0);
  } else if (id.starts_with(kAccount)) {
    const auto account = id.substr(kAccount.size());
    if (!is_valid_account_id(account)) return;
    if (auto* clicks = targets.states.state<notifications::Clicks>())
      notifications::on_notification_click(app, *clicks, notifications::Click{std::string(account), std::nullopt});
  }
}

}  // namespace velmo::tray
