#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop_core/app_handle.hpp"
#include "framework/state_registry.hpp"
#include "notifications/badge_account.hpp"

namespace velmo::tray {

inline constexpr std::string_view kMainTrayId = "main";

// Open, Compose, a separator, one entry per account in the given order ("account:<id>", its label,
// with "{account} · {count} unread" when it has unread mail), a separator when there was an account,
// Quit. Labels are plain texts, shown as given.
std::vector<framework::TrayMenuEntry> build_tray_menu(std::span<const notifications::BadgeAccount> accounts);

// What the tray host reported of the icon itself.
enum class TrayIconEvent { Activate, SecondaryActivate, ContextMenu, Scroll };

// A primary activation (the left click) brings the main window back; the others do nothing here.
void on_tray_icon_event(framework::AppHandle& app, TrayIconEvent event);

// What the tray menu's entries act on.
struct TrayTargets {
  framework::AppHandle& app;
  framework::StateRegistry& states;  // PendingLinks, Clicks
  std::function<void(int code)> exit;
};

// The tray menu's event handler, by entry id: "open", "compose", "quit", "account:<valid account id>";
// any other id is not the tray's and is ignored.
void on_tray_menu_event(const TrayTargets& targets, std::string_view id);

}  // namespace velmo::tray
