#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/context.hpp"
#include "desktop_core/app_handle.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace velmo::framework {

// `icon` with `overlay` drawn over its bottom-right quarter (scaled to half the icon's width),
// source-over. Without an icon the overlay alone; an overlay that does not match its size leaves
// the icon as it was.
config::Icon composite_badge(const std::optional<config::Icon>& icon, const BadgeOverlay& overlay);

// The desktop entry the launcher knows the program by: "application://<app id>.desktop".
std::string launcher_app_uri(std::string_view app_id);

// Tells launchers (docks, task managers) the unread count through the launcher entry signal
// (com.canonical.Unity.LauncherEntry.Update); 0 hides it.
Result<void> send_launcher_count(GDBusConnection* bus, std::string_view app_id, std::uint64_t count);

// The window's icon with the overlay on its corner, or the plain icon back for an empty overlay.
// Main thread.
Result<void> show_window_badge(GtkWidget* window, const std::optional<config::Icon>& icon, const BadgeOverlay& overlay);

}  // namespace velmo::framework
