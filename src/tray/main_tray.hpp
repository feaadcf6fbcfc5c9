#pragma once

#include "framework/application.hpp"

namespace velmo::tray {

// Makes the application's tray icon "main": tooltip and title the product name, the default window
// icon, the menu with no accounts, the icon and menu handlers of this folder; and keeps it in the
// application, where the handle's tray calls find it. On failure writes "no tray: " and the reason
// to standard error. Returns whether the icon exists. Main thread, once.
bool install_main_tray(framework::Application& app);

}  // namespace velmo::tray
